/*
 * Splits a byte stream into line-feed terminated lines. Partial data is carried in m_Pending
 * between Feed calls, and m_Discarding marks a line that outgrew the cap until its line feed
 * arrives.
 */
#include "comchan/line_splitter.h"

LineSplitter::Result LineSplitter::Feed(std::string_view bytes) {
    Result result;
    while (!bytes.empty()) {
        // With no line feed, end is npos and the substr takes the whole remaining input as a
        // partial line.
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (m_Discarding) {
            // Still inside a line that was already too long.
        } else if (m_Pending.size() + piece.size() > m_MaxLineLength) {
            m_Pending.clear();
            m_Discarding = true;
            ++result.droppedLines;
        } else {
            m_Pending.append(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        if (!m_Discarding) {
            // An empty line between two line feeds is returned as an empty string.
            result.lines.push_back(std::move(m_Pending));
        }
        // The clear gives a defined empty string after the move.
        m_Pending.clear();
        m_Discarding = false;
        bytes.remove_prefix(end + 1);
    }
    return result;
}

std::string LineSplitter::Finish() {
    // A line that was being discarded yields nothing at end of stream; either way the splitter is
    // reset for reuse.
    std::string rest = m_Discarding ? std::string() : std::move(m_Pending);
    m_Pending.clear();
    m_Discarding = false;
    return rest;
}
