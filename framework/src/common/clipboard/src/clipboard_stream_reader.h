#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "clipboard/src/clipboard_messages.h"
#include "network/data_block_factory.h"

// The block rules of the received clipboard stream, for the stream
// reassembler: a header starts with a zero byte, bytes 0-1 are zero, and no
// message announces more than kClipboardMaxTextSize payload bytes. Any other
// header means the message boundaries are lost: the stream cannot be read
// any further and the channel ends the connection (it never resynchronises
// on payload bytes).
//
// Complete messages are dispatched to the sink in arrival order; Connect and
// unknown types are consumed and ignored. Runs on the channel's engine
// thread.
class ClipboardStreamReader : public DataBlockFactory::Observer {
  public:
    struct Sink {
        std::function<void()> flush;
        std::function<void(std::uint16_t format)> update;
        std::function<void(std::uint16_t format)> request;
        std::function<void(const CLIPBOARD_MESSAGE* message)> text;
    };

    explicit ClipboardStreamReader(Sink sink) : m_Sink(std::move(sink)) {}
    virtual ~ClipboardStreamReader() = default;

    std::int64_t GetHeaderSize(std::uint8_t firstByte) override;
    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t headerSize) override;
    bool IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) override;
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) override;

    // Headers refused since construction.
    std::uint64_t GetBrokenHeaderCount() const { return m_BrokenHeaders; }

  private:
    void Refuse(const char* what, std::uint64_t value);

    Sink m_Sink;
    std::uint64_t m_BrokenHeaders = 0;
};
