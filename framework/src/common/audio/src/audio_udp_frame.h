#pragma once

#include <memory>
#include <string>

#include "audio/src/audio_frame.h"
#include "protocols/src/kufp/udp_frame.h"
#include "protocols/src/kufp/udp_packet_receiver.h"

// An audio frame reassembled from KUFP chunks. It owns at most one
// statistics record, handed to its sink when the frame is destroyed.
//
// Built and used on the audio-out engine thread.
class AudioUdpFrame : public AudioFrame, public UdpFrame {
  public:
    using Stats = AudioUdpFrameStats;
    using StatsBuilder = AudioStatsBuilder<AudioUdpFrameStats>;

    AudioUdpFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber, std::int16_t frameType,
                  const std::shared_ptr<StatsBuilder>& statsBuilder);
    ~AudioUdpFrame() override;

    // I-frame chunks, else chunks without a frame type.
    bool IsKeyFrame() const override { return UdpFrame::IsIFrame() || UdpFrame::HasNoFrameType(); }
    std::string toString() const override { return UdpFrame::toString() + AudioFrame::ToString(); }
    StatsBase* GetFrameStats() override { return m_Stats.get(); }
    AudioFrameStats* GetAudioStats() override { return m_Stats.get(); }
    UdpFrameTimingStats* GetTimingStats() override { return m_Stats ? &m_Stats->udp : nullptr; }
    std::string Describe() const override { return "audio"; }
    Stats* GetStats() { return m_Stats.get(); }

  private:
    std::unique_ptr<Stats> m_Stats;
};

// Files KUFP chunks into audio frames. The window is 2 frames; every
// complete frame is accepted.
//
// Runs on the channel's engine thread (see UdpPacketReceiver).
class AudioPacketReceiver : public UdpPacketReceiver {
  public:
    static constexpr std::uint8_t kWindow = 2;

    explicit AudioPacketReceiver(std::shared_ptr<AudioUdpFrame::StatsBuilder> statsBuilder, Clock clock = {});

  protected:
    std::unique_ptr<UdpFrame> CreateFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber,
                                          std::int16_t frameType) override;
    int CheckFrame(UdpFrame& /*frame*/) override { return 0; }
    std::string GetName() const override { return "Audio"; }

  private:
    std::shared_ptr<AudioUdpFrame::StatsBuilder> m_StatsBuilder;
};
