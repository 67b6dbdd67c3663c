#pragma once

// Chunk builders, a minimal media frame and a receiver for the KUFP tests,
// benchmarks and fuzz target.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_cipher.h"
#include "protocols/src/kufp/udp_data_chunk.h"
#include "protocols/src/kufp/udp_frame.h"
#include "protocols/src/kufp/udp_packet_receiver.h"

namespace KufpTest {

struct ChunkSpec {
    std::uint8_t version = 2;
    std::int16_t type = 2;
    std::uint8_t id = 0;
    std::uint16_t number = 0;
    std::uint16_t max = 0;
    std::uint32_t timestamp = 0;
    bool encrypted = false;
};

inline std::vector<std::uint8_t> ChunkHeader(const ChunkSpec& fields) {
    std::vector<std::uint8_t> bytes(fields.version == 3 ? 11 : 10);
    bytes[0] =
        static_cast<std::uint8_t>((fields.version & 0x0F) | ((fields.type < 0 ? 0 : fields.type) << 4));
    bytes[1] = fields.id;
    bytes[2] = static_cast<std::uint8_t>(fields.number);
    bytes[3] = static_cast<std::uint8_t>(fields.number >> 8);
    bytes[4] = static_cast<std::uint8_t>(fields.max);
    bytes[5] = static_cast<std::uint8_t>(fields.max >> 8);
    for (int i = 0; i < 4; ++i) {
        bytes[6 + i] = static_cast<std::uint8_t>(fields.timestamp >> (8 * i));
    }
    if (fields.version == 3) {
        bytes[10] = fields.encrypted ? 1 : 0;
    }
    return bytes;
}

// The whole datagram; with a cipher the payload is sealed and the flag set.
inline std::vector<std::uint8_t> Datagram(ChunkSpec fields, const std::vector<std::uint8_t>& payload,
                                          CryptoCipher* cipher = nullptr) {
    if (cipher != nullptr) {
        fields.version = 3;
        fields.encrypted = true;
    }
    auto bytes = ChunkHeader(fields);
    const std::size_t header = bytes.size();
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (cipher != nullptr) {
        bytes.resize(header + payload.size() + cipher->GetTxNonceLength() + cipher->GetTxTagLength());
        const auto total = cipher->Encrypt(bytes.data() + header, static_cast<std::uint32_t>(payload.size()),
                                           static_cast<std::uint32_t>(bytes.size() - header));
        bytes.resize(header + total);
    }
    return bytes;
}

// A chunk over a copy of `bytes` in a new[] buffer, as the channel makes them.
inline std::unique_ptr<UdpDataChunk> Parse(const std::vector<std::uint8_t>& bytes, int* result = nullptr) {
    auto chunk = std::make_unique<UdpDataChunk>();
    auto* buffer = new std::uint8_t[bytes.size() == 0 ? 1 : bytes.size()];
    if (!bytes.empty()) {
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
    const int rc = chunk->init(buffer, bytes.size());
    if (result != nullptr) {
        *result = rc;
    }
    return chunk;
}

inline std::unique_ptr<UdpDataChunk> Chunk(std::uint8_t id, std::int16_t type, std::uint16_t number,
                                           std::uint16_t max,
                                           const std::vector<std::uint8_t>& payload = {0, 1}) {
    return Parse(Datagram({2, type, id, number, max, 0, false}, payload));
}

// Media frame of the tests: chunk 0's payload starts with a one-byte media
// header length (that byte included); 0xFF is a header the class refuses.
class TestFrame : public UdpFrame {
  public:
    TestFrame(std::uint8_t id, std::uint16_t max, std::int16_t type) : UdpFrame(id, max, type) {}

    StatsBase* GetFrameStats() override { return nullptr; }
    std::int64_t parse_frame_header(const std::uint8_t* data, std::size_t size, bool first) override {
        if (!first) {
            return 0;
        }
        if (size == 0 || data[0] == 0xFF || data[0] == 0) {
            return -1;
        }
        return data[0];
    }
    bool NeedsHeaderContinuation() const override { return false; }
    UdpFrameTimingStats* GetTimingStats() override { return &timing; }
    std::string Describe() const override { return "test frame"; }

    UdpFrameTimingStats timing;
};

// Chunk 0 carries the one-byte media header (length 1) before the payload.
inline std::vector<std::vector<std::uint8_t>> SplitPayload(const std::vector<std::uint8_t>& payload,
                                                           std::size_t chunkPayload) {
    std::vector<std::uint8_t> body = {1};
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<std::vector<std::uint8_t>> parts;
    for (std::size_t offset = 0; offset < body.size(); offset += chunkPayload) {
        const std::size_t end = std::min(body.size(), offset + chunkPayload);
        parts.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(offset),
                           body.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return parts;
}

// Accepts every frame, or refuses frames with -1001 until a key frame when
// `waitForKeyFrame`, as the video receiver does.
class TestReceiver : public UdpPacketReceiver {
  public:
    explicit TestReceiver(std::uint8_t window, Clock clock = {}, bool waitForKeyFrame = false)
        : UdpPacketReceiver(window, std::move(clock)), m_WaitForKeyFrame(waitForKeyFrame) {}

    void Reset() override { m_GotKeyFrame = false; }

  protected:
    std::unique_ptr<UdpFrame> CreateFrame(std::uint8_t id, std::uint16_t max, std::int16_t type) override {
        return std::make_unique<TestFrame>(id, max, type);
    }
    int CheckFrame(UdpFrame& frame) override {
        if (!m_WaitForKeyFrame || m_GotKeyFrame || frame.IsKeyFrame()) {
            m_GotKeyFrame = true;
            return 0;
        }
        return -1001;
    }
    std::string GetName() const override { return "Test"; }

  private:
    bool m_WaitForKeyFrame;
    bool m_GotKeyFrame = false;
};

}  // namespace KufpTest
