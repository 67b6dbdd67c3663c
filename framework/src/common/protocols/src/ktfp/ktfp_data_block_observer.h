#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "network/data_block_factory.h"
#include "protocols/src/ktfp/tcp_frame.h"

// The KTFP rules for the stream reassembler: a 10-byte header of version 2,
// a body of the length it gives (bounded by Ktfp::kMaxBodySize). Each
// complete block is a ping (timestamp to OnPingReceived), a frame (built with
// CreateFrame, handed to OnFrameReceived), or skipped.
//
// Engine thread of the channel that owns the reassembler.
class KtfpDataBlockObserver : public DataBlockFactory::Observer {
  public:
    virtual ~KtfpDataBlockObserver() = default;

    // 10 for a version-2 first byte, -1 otherwise.
    std::int64_t GetHeaderSize(std::uint8_t firstByte) override;
    // The header's body length; -1 for another version or a length above
    // Ktfp::kMaxBodySize (logged), so nothing is allocated for it.
    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t headerSize) override;
    bool IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) override;
    // False only when a frame could not be built from the block.
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) override;

    // A ping block: the streamer's send time, as now minus its timestamp.
    virtual void OnPingReceived(std::chrono::steady_clock::time_point sentAt) { (void)sentAt; }
    // A complete I- or P-frame.
    virtual void OnFrameReceived(std::unique_ptr<TcpFrame> frame) = 0;
    // A new empty frame of the channel's media type.
    virtual std::unique_ptr<TcpFrame> CreateFrame() = 0;

  protected:
    // The clock for ping and receive times; tests replace it.
    virtual std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }
};
