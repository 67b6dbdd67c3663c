#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "input/src/position_record.h"
#include "network/data_block_factory.h"

// The block rules of position records on a byte stream (TCP, TLS): the
// version byte decides the length (1 and 255: 11 bytes, 0: 9 bytes). Any
// other version leaves the record boundaries unknown, so the stream cannot
// be read any further: the reader refuses it and the channel ends the
// connection. Engine thread.
class PositionStreamReader : public DataBlockFactory::Observer {
  public:
    using Sink = std::function<void(const std::uint8_t* record, std::size_t size)>;

    explicit PositionStreamReader(Sink sink) : m_Sink(std::move(sink)) {}
    virtual ~PositionStreamReader() = default;

    std::int64_t GetHeaderSize(std::uint8_t firstByte) override {
        switch (firstByte) {
            case 0:
                return static_cast<std::int64_t>(PositionRecord::kV0Size);
            case 1:
            case PositionRecord::kIgnoredVersion:
                return static_cast<std::int64_t>(PositionRecord::kV1Size);
            default:
                ++m_Refused;
                return -1;
        }
    }
    std::int64_t GetBodySize(const std::uint8_t* /*header*/, std::size_t /*headerSize*/) override { return 0; }
    bool IsHeaderValid(const std::uint8_t* /*header*/, std::size_t /*headerSize*/) override { return true; }
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) override {
        m_Sink(block, blockSize);
        return true;
    }

    std::uint64_t GetRefusedCount() const { return m_Refused; }

  private:
    Sink m_Sink;
    std::uint64_t m_Refused = 0;
};
