#pragma once

// What the KUFP benchmarks share: a streamer that cuts frames into sealed
// 1200-byte datagrams, and a channel that writes every delivered frame into
// one output buffer, as a decoder feed would.

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/crypto_factory.h"
#include "protocols/src/kufp/kufp_udp_io_channel.h"
#include "protocols/tests/kufp_test_support.h"

namespace KufpBench {

// Every datagram on the wire is this long (header, payload, nonce, tag).
constexpr std::size_t kDatagramSize = 1200;
constexpr std::size_t kHeaderSize = 11;
constexpr std::size_t kSealOverhead = 12 + 16;
constexpr std::size_t kChunkPayload = kDatagramSize - kHeaderSize - kSealOverhead;

// An encoded 1080p key frame at a high bit rate, and the raw size of a 1080p
// picture in 4:2:0 (the largest a 1080p frame can sensibly be).
constexpr std::size_t kEncodedFrame = 200'000;
constexpr std::size_t kRawFrame = 1920 * 1080 * 3 / 2;

// One session's keys: the streamer seals with one cipher, the client opens
// with another of the same keys.
struct Keys {
    Keys() {
        factory.GenerateKey();
        const auto& tx = factory.GetTxConfig();
        factory.SetRxConfig({tx.key, tx.nonceLength, tx.tagLength});
    }
    std::shared_ptr<CryptoCipher> NewCipher(const char* name) { return factory.NewCipher(name); }
    CryptoFactory factory{CryptoCipherType::ChaCha20Poly1305};
};

// Cuts frames of `frameSize` payload bytes (plus the one-byte media header of
// the test frame class) into chunks and seals them into `out`, one datagram
// of kDatagramSize bytes (the last chunk shorter) per chunk.
class Streamer {
  public:
    Streamer(std::shared_ptr<CryptoCipher> cipher, std::size_t frameSize)
        : m_Cipher(std::move(cipher)), m_FrameSize(frameSize) {}

    std::size_t ChunksPerFrame() const { return (m_FrameSize + 1 + kChunkPayload - 1) / kChunkPayload; }

    // Writes chunk `number` of frame `id` into `out` (at least kDatagramSize
    // bytes); returns the datagram length.
    std::size_t Chunk(std::uint8_t id, std::uint16_t number, std::uint8_t* out) {
        const auto max = static_cast<std::uint16_t>(ChunksPerFrame() - 1);
        const auto header = KufpTest::ChunkHeader({3, 2, id, number, max, 1000u * id, m_Cipher != nullptr});
        std::memcpy(out, header.data(), header.size());
        const std::size_t body = m_FrameSize + 1;
        const std::size_t offset = std::size_t{number} * kChunkPayload;
        const std::size_t length = std::min(kChunkPayload, body - offset);
        std::memset(out + kHeaderSize, static_cast<int>(number), length);
        if (number == 0) {
            out[kHeaderSize] = 1;  // media header length
        }
        if (!m_Cipher) {
            return kHeaderSize + length;
        }
        return kHeaderSize + m_Cipher->Encrypt(out + kHeaderSize, static_cast<std::uint32_t>(length),
                                               static_cast<std::uint32_t>(kDatagramSize - kHeaderSize));
    }

  private:
    std::shared_ptr<CryptoCipher> m_Cipher;
    std::size_t m_FrameSize;
};

// Writes every delivered frame into one buffer and counts frames and bytes.
// Hosted by an engine, it reads from the streamer at 127.0.0.1:`port`.
class SinkChannel : public KufpUdpIOChannel {
  public:
    explicit SinkChannel(std::shared_ptr<CryptoCipher> cipher, std::uint16_t port = 9)
        : KufpUdpIOChannel("kufp-bench", "127.0.0.1", port, {AF_INET}, {0x41430001, 0x70, 1000}, {},
                           std::move(cipher)),
          m_Receiver(5),
          m_Out(UdpDataChunk::kMaxFrameSize) {}

    void onChannelStateChanged(State, State) override {}
    void OnReceiveError(std::int32_t) override {}

    // Engine thread: the socket, to size its buffer and learn its port.
    int Fd() {
        uv_os_fd_t fd = -1;
        return m_UvUdpClient != nullptr && uv_fileno(reinterpret_cast<uv_handle_t*>(m_UvUdpClient), &fd) == 0 ? fd
                                                                                                           : -1;
    }

    std::atomic<std::uint64_t> frames{0};
    std::uint64_t bytes = 0;
    std::atomic<std::uint64_t> lost{0};
    // When frames + lost first reaches `target`: the receiving thread's CPU
    // time and the wall-clock time (0 until then).
    std::uint64_t target = 0;
    std::atomic<double> cpuAtTarget{0};
    std::atomic<std::int64_t> wallAtTargetNs{0};

  protected:
    UdpPacketReceiver& GetPacketReceiver() override { return m_Receiver; }
    void OnErrorReconstructingFrame(int, UdpFrameList& list) override {
        lost += list.size();
        CheckTarget();
    }
    void OnFrameReceived(UdpFrameList& completed, UdpFrameList& lostFrames) override {
        for (const auto& frame : completed) {
            const auto written = frame->write(m_Out.data(), m_Out.size());
            bytes += written > 0 ? static_cast<std::uint64_t>(written) : 0;
            ++frames;
        }
        lost += lostFrames.size();
        CheckTarget();
    }

  private:
    void CheckTarget() {
        if (target == 0 || wallAtTargetNs.load() != 0 || frames.load() + lost.load() < target) {
            return;
        }
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        cpuAtTarget = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
        wallAtTargetNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    }

  protected:

  private:
    KufpTest::TestReceiver m_Receiver;
    std::vector<std::uint8_t> m_Out;
};

}  // namespace KufpBench
