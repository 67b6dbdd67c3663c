/*
 * Builds the bytes the audio tests feed in: a five-byte audio header, a version-2 body made from
 * it, a KTFP block around a body, an AudioTcpFrame filled from such a block, a KUFP datagram and a
 * UdpDataChunk over a copy of one. Body calls AudioHeader, KtfpBlock wraps a body, and TcpFrameOf
 * builds a KtfpBlock with the default header fields before inserting it. Every multi-byte field is
 * written low byte first by shifting. KeepingSink collects pushed stats records under a mutex.
 */
#pragma once

// Builders of audio frames for the audio tests: the audio header, KTFP
// blocks and KUFP datagrams that carry it, and a sink that keeps records.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/src/audio_tcp_frame.h"
#include "audio/src/audio_udp_frame.h"
#include "protocols/src/ktfp/ktfp_wire.h"
#include "protocols/src/kufp/udp_data_chunk.h"
#include "stats/stats_sink.h"

namespace AudioTest {

using Bytes = std::vector<std::uint8_t>;

// Byte 0 as given, then the timestamp low byte first; for example 0x01020304 gives 04 03 02 01
// after byte0.
inline Bytes AudioHeader(std::uint8_t byte0, std::uint32_t timestamp) {
    return {byte0, static_cast<std::uint8_t>(timestamp), static_cast<std::uint8_t>(timestamp >> 8),
            static_cast<std::uint8_t>(timestamp >> 16), static_cast<std::uint8_t>(timestamp >> 24)};
}

// A version-2 audio frame body of the given kind.
inline Bytes Body(std::int16_t kind, const Bytes& payload, std::uint32_t timestamp = 0) {
    // Version 2 goes in the low four bits and kind above them, so kind 1 gives 0x12; only kind's
    // low four bits survive the cast to uint8_t.
    Bytes body = AudioHeader(static_cast<std::uint8_t>(2 | (kind << 4)), timestamp);
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

// A KTFP block around `body`.
inline Bytes KtfpBlock(const Bytes& body, std::uint8_t frameNumber = 0, std::uint32_t timestampUs = 0,
                       std::uint8_t frameType = 1) {
    Bytes block;
    Ktfp::Header header;
    header.version = Ktfp::kVersion;
    header.frameType = frameType;
    header.frameNumber = frameNumber;
    // bodyLength is the body's size, so the header describes exactly the bytes appended after it.
    header.bodyLength = static_cast<std::uint32_t>(body.size());
    header.timestampUs = timestampUs;
    // AppendHeader writes the header into the empty block first, and the body follows it.
    Ktfp::AppendHeader(block, header);
    block.insert(block.end(), body.begin(), body.end());
    return block;
}

// An AudioTcpFrame holding `body`; null when the frame refuses it.
inline std::unique_ptr<AudioTcpFrame> TcpFrameOf(
    const Bytes& body, const std::shared_ptr<AudioTcpFrame::StatsBuilder>& builder = nullptr) {
    auto frame = std::make_unique<AudioTcpFrame>(builder);
    const Bytes block = KtfpBlock(body);
    // A negative result from insert means the frame rejected the block; the caller then gets null
    // and the frame is destroyed.
    if (frame->insert(block.data(), block.size()) < 0) {
        return nullptr;
    }
    return frame;
}

// One KUFP datagram (version 2 chunk header).
inline Bytes Datagram(std::uint8_t id, std::int16_t type, std::uint16_t number, std::uint16_t max,
                      std::uint32_t timestamp, const Bytes& payload) {
    // Ten header bytes: the version/type byte packed as in Body, the id, then number, max and
    // timestamp, each low byte first.
    Bytes bytes = {static_cast<std::uint8_t>(2 | (type << 4)),
                   id,
                   static_cast<std::uint8_t>(number),
                   static_cast<std::uint8_t>(number >> 8),
                   static_cast<std::uint8_t>(max),
                   static_cast<std::uint8_t>(max >> 8),
                   static_cast<std::uint8_t>(timestamp),
                   static_cast<std::uint8_t>(timestamp >> 8),
                   static_cast<std::uint8_t>(timestamp >> 16),
                   static_cast<std::uint8_t>(timestamp >> 24)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

inline std::unique_ptr<UdpDataChunk> Chunk(const Bytes& datagram) {
    auto chunk = std::make_unique<UdpDataChunk>();
    // init is given its own heap copy of the datagram rather than the vector's storage.
    auto* buffer = new std::uint8_t[datagram.size()];
    std::memcpy(buffer, datagram.data(), datagram.size());
    chunk->init(buffer, datagram.size());
    return chunk;
}

// Keeps every record pushed to it.
class KeepingSink : public StatsSink {
  public:
    // Moves the record out of the caller's unique_ptr, which is left null; the lock pairs with the
    // one in Count.
    void pushStat(std::unique_ptr<StatsBase>& record) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        records.push_back(std::move(record));
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return records.size();
    }
    // Only pushStat and Count take m_Mutex; direct reads of records are unguarded.
    std::vector<std::unique_ptr<StatsBase>> records;

  private:
    std::mutex m_Mutex;
};

}  // namespace AudioTest
