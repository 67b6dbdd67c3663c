// Any sequence of audio frame bodies through the audio header parser, the
// audio-out channel's play states and the pipeline's init and decode (PCM,
// Opus or FLAC, chosen by the first byte), then the rest of the input into
// the FLAC decoder as one packet.
//
// Input: byte 0 selects the codec (mod 3: PCM, Opus, FLAC); then frames as a
// 16-bit little-endian length and that many body bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/src/audio_out_channel.h"
#include "audio/src/audio_tcp_frame.h"
#include "audio/src/flac_audio_decoder.h"
#include "audio/src/opus_audio_decoder.h"
#include "protocols/src/ktfp/ktfp_wire.h"

namespace {

class NullPlayer : public AudioPlayer {
  public:
    int init(const AudioFormat& /*format*/) override { return 0; }
    int start() override { return 0; }
    int stop() override { return 0; }
    int uninit() override { return 0; }
    int write(const std::uint8_t* /*data*/, std::size_t /*frames*/) override { return 0; }
    int getStats(AudioPlayerStats& /*stats*/) override { return 0; }
};

class FuzzChannel : public AudioOutChannel {
  public:
    using AudioOutChannel::AudioOutChannel;
    bool IsConnected() override { return true; }
    bool Send(const std::uint8_t* /*data*/, std::uint32_t /*length*/) override { return true; }
    bool TrySend(const std::uint8_t* /*data*/, std::uint64_t /*length*/) override { return true; }
    void OnDataReceived(std::uint8_t* /*data*/, std::size_t /*length*/) override {}
};

std::unique_ptr<AudioDecoder> MakeDecoder(std::uint8_t selector) {
    switch (selector % 3) {
        case 1:
            return std::make_unique<OpusAudioDecoder>();
        case 2:
            return std::make_unique<FlacAudioDecoder>();
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    auto pipeline = std::make_shared<AudioPipeline>(MakeDecoder(data[0]), std::make_shared<NullPlayer>());
    FuzzChannel channel([](AudioOutChannelNotification) {}, pipeline);
    std::size_t at = 1;
    int frames = 0;
    while (at + 2 <= size && frames < 64) {
        const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        at += 2;
        std::vector<std::uint8_t> block;
        Ktfp::Header header;
        header.version = Ktfp::kVersion;
        header.frameType = 1;
        header.bodyLength = static_cast<std::uint32_t>(length);
        Ktfp::AppendHeader(block, header);
        block.insert(block.end(), data + at, data + at + length);
        at += length;
        ++frames;
        auto frame = std::make_unique<AudioTcpFrame>(nullptr);
        if (frame->insert(block.data(), block.size()) >= 0) {
            (void)frame->toString();
            channel.play(std::move(frame));
        }
    }
    pipeline->stop();

    FlacAudioDecoder flac;
    AudioFormat format;
    std::vector<std::uint8_t> flacHeader = {1, 0, 2, 0, 16, 0x80, 0xBB, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    if (flac.Init(flacHeader, format) == 0) {
        std::vector<std::uint8_t> packet(data, data + size);
        std::vector<std::int16_t> out(8192);
        flac.Decode(packet, out.data(), out.size());
    }
    return 0;
}
