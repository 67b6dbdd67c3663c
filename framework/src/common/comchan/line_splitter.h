#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Cuts a byte stream into line-feed terminated lines. A line that arrives in
// several reads is kept until its line feed comes. A line that grows past the
// cap is dropped whole (the bytes up to its line feed are skipped), so a peer
// that never sends a line feed cannot make the buffer grow without bound.
//
// Single thread (the owner's).
class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLineLength) : m_MaxLineLength(maxLineLength) {}

    struct Result {
        std::vector<std::string> lines;  // complete lines, without their line feed
        std::size_t droppedLines = 0;    // lines cut off because they outgrew the cap
    };

    // Appends `bytes`; returns the lines completed by them, in order.
    Result Feed(std::string_view bytes);
    // End of the stream: the unterminated rest, if any (empty otherwise), as a
    // last line.
    std::string Finish();

    std::size_t PendingLength() const { return m_Pending.size(); }
    std::size_t MaxLineLength() const { return m_MaxLineLength; }

private:
    std::size_t m_MaxLineLength;
    std::string m_Pending;
    bool m_Discarding = false;
};
