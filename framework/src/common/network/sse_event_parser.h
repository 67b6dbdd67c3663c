#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/http_message.h"

namespace Kestro {

// Largest event (bytes up to and including its blank-line separator) that a
// stream will hold while waiting for the rest of it. A peer that sends more
// without a separator has the event dropped, so a stream can never make us
// buffer without bound.
inline constexpr size_t kMaxSseEventBytes = 1024 * 1024;

struct SseDelivery {
    HttpMessage::SSEType type;
    std::string data;

    bool operator==(const SseDelivery&) const = default;
};

// Splits the bytes of a text/event-stream body into events and turns each
// event into deliveries:
//  - events end at the first "\r\n\r\n", "\n\n" or "\r\r";
//  - a field is "name:" + spaces + value + one line end (CR LF, LF or CR);
//    a line without a colon is absorbed into the name of the next field;
//  - "data" fields are joined with "\n" into one Data delivery, which comes
//    after the event's keep-alives;
//  - any other field whose value is exactly "keep-alive" or "ping" (a
//    comment line included) gives one KeepAlive delivery with empty text.
// Bytes may arrive split at any offset; the result is the same.
// Not thread-safe: one parser per stream, used by one thread at a time.
class SseEventParser {
  public:
    explicit SseEventParser(size_t maxEventBytes = kMaxSseEventBytes);

    // Appends bytes and appends to `out` the deliveries of every event they
    // complete, in order. When `eventTexts` is given, the raw text of each
    // complete event is appended to it too (for diagnostics).
    void Feed(std::string_view bytes, std::vector<SseDelivery>& out,
              std::vector<std::string>* eventTexts = nullptr);

    // Bytes held for an incomplete event.
    size_t BufferedBytes() const { return m_Buffer.size(); }
    // Events dropped because they outgrew the limit.
    uint64_t DroppedEvents() const { return m_DroppedEvents; }

    // Deliveries of one complete event text (separator included).
    static void ParseEvent(std::string_view eventText, std::vector<SseDelivery>& out);

  private:
    // Start and length of the first separator at or after `from`; length 0
    // when there is none.
    std::pair<size_t, size_t> FindSeparator(size_t from) const;

    size_t m_MaxEventBytes;
    std::string m_Buffer;
    size_t m_ScannedUpTo = 0;   // no separator starts before this offset
    bool m_Discarding = false;  // skipping the rest of an oversized event
    uint64_t m_DroppedEvents = 0;
};

}  // namespace Kestro
