/*
 * Cuts an event stream into events as bytes arrive and hands each complete one to ParseEvent. Feed
 * appends to m_Buffer and repeatedly finds separators past what was already scanned. It parses or
 * drops each event, then erases the consumed prefix. An event that outgrows the limit switches the
 * parser to discarding, where only a three-byte tail is kept until a separator ends that event.
 */
#include "network/sse_event_parser.h"

#include <algorithm>

namespace Kestro {

namespace {
// A separator is at most four bytes long, so a partial one at the end of the
// buffer spans at most three of them.
constexpr size_t kLongestPartialSeparator = 3;
}  // namespace

// Clamped to 4 for two reasons. A bare four-byte separator never counts as oversized, and a buffer
// above the limit always holds more than three bytes for the tail erase below.
SseEventParser::SseEventParser(size_t maxEventBytes) : m_MaxEventBytes(std::max<size_t>(maxEventBytes, 4)) {}

std::pair<size_t, size_t> SseEventParser::FindSeparator(size_t from) const {
    const std::string& b = m_Buffer;
    const size_t n = b.size();
    // Stops one byte early because every separator is at least two bytes. A trailing "\r\n\r" is
    // left for the next call, which completes or rules out the four-byte form.
    for (size_t i = from; i + 1 < n; ++i) {
        const char c = b[i];
        if (c == '\r') {
            if (i + 3 < n && b[i + 1] == '\n' && b[i + 2] == '\r' && b[i + 3] == '\n') return {i, 4};
            if (b[i + 1] == '\r') return {i, 2};
        } else if (c == '\n' && b[i + 1] == '\n') {
            return {i, 2};
        }
    }
    return {n, 0};
}

void SseEventParser::Feed(std::string_view bytes, std::vector<SseDelivery>& out,
                          std::vector<std::string>* eventTexts) {
    m_Buffer.append(bytes.data(), bytes.size());
    size_t consumed = 0;
    for (;;) {
        auto [at, length] = FindSeparator(std::max(consumed, m_ScannedUpTo));
        if (length == 0) break;
        const size_t end = at + length;
        if (m_Discarding) {
            // The separator ends the event we are skipping.
            m_Discarding = false;
        } else if (end - consumed > m_MaxEventBytes) {
            ++m_DroppedEvents;
        } else {
            std::string_view text(m_Buffer.data() + consumed, end - consumed);
            if (eventTexts) eventTexts->emplace_back(text);
            ParseEvent(text, out);
        }
        consumed = end;
        m_ScannedUpTo = end;
    }
    m_Buffer.erase(0, consumed);
    // Rescans the last three bytes next time. Example: after "data: x\r\n\r" (ten bytes) the mark
    // is 7, so a following "\n" reveals the separator starting at 7.
    m_ScannedUpTo =
        m_Buffer.size() > kLongestPartialSeparator ? m_Buffer.size() - kLongestPartialSeparator : 0;

    if (m_Buffer.size() > m_MaxEventBytes || (m_Discarding && m_Buffer.size() > kLongestPartialSeparator)) {
        // Keep only what may begin a separator; the event itself is lost.
        if (!m_Discarding) ++m_DroppedEvents;
        m_Discarding = true;
        m_Buffer.erase(0, m_Buffer.size() - kLongestPartialSeparator);
        m_Buffer.shrink_to_fit();
        m_ScannedUpTo = 0;
    }
}

void SseEventParser::ParseEvent(std::string_view text, std::vector<SseDelivery>& out) {
    std::vector<std::string_view> dataLines;
    const size_t n = text.size();
    size_t pos = 0;
    for (;;) {
        const size_t colon = text.find(':', pos);
        if (colon == std::string_view::npos) break;
        size_t valueStart = colon + 1;
        while (valueStart < n && text[valueStart] == ' ') ++valueStart;
        size_t valueEnd = valueStart;
        while (valueEnd < n && text[valueEnd] != '\r' && text[valueEnd] != '\n') ++valueEnd;
        if (valueEnd == n) break;  // no line end: not a field
        const std::string_view name = text.substr(pos, colon - pos);
        const std::string_view value = text.substr(valueStart, valueEnd - valueStart);
        if (name == "data") {
            dataLines.push_back(value);
        } else if (value == "keep-alive" || value == "ping") {
            out.push_back({HttpMessage::SSEType::KeepAlive, {}});
        }
        // A CR followed by LF counts as one line end; the valueEnd + 1 < n test keeps a final CR
        // from reading past the text.
        pos = valueEnd + ((text[valueEnd] == '\r' && valueEnd + 1 < n && text[valueEnd + 1] == '\n') ? 2 : 1);
    }
    if (!dataLines.empty()) {
        std::string joined;
        for (size_t i = 0; i < dataLines.size(); ++i) {
            if (i) joined += '\n';
            joined.append(dataLines[i]);
        }
        out.push_back({HttpMessage::SSEType::Data, std::move(joined)});
    }
}

}  // namespace Kestro
