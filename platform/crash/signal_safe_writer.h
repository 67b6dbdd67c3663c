#pragma once

// Output for code that runs inside a signal handler: no allocation, no locks,
// no stdio, only write(2). Text is gathered in a fixed buffer and written out
// when the buffer fills or on Flush.

#include <cstddef>
#include <cstdint>

namespace Kestro::Crash {

class SignalSafeWriter {
  public:
    // `fd` stays owned by the caller.
    explicit SignalSafeWriter(int fd) : m_Fd(fd) {}
    ~SignalSafeWriter() { Flush(); }
    SignalSafeWriter(const SignalSafeWriter&) = delete;
    SignalSafeWriter& operator=(const SignalSafeWriter&) = delete;

    void Raw(const char* data, std::size_t length);
    // A NUL-terminated text, unchanged; null writes nothing.
    void Raw(const char* text);
    // A JSON string literal (quotes included) of `length` bytes of `data`:
    // quote, backslash and control bytes are escaped; other bytes, UTF-8
    // included, pass unchanged.
    void JsonString(const char* data, std::size_t length);
    void JsonString(const char* text);
    void Unsigned(std::uint64_t value);
    void Signed(std::int64_t value);
    // "0x" and lower-case hexadecimal digits, no leading zeros.
    void Hex(std::uint64_t value);

    // Writes what is buffered; false once any write has failed.
    bool Flush();
    bool Ok() const { return m_Ok; }

  private:
    void Put(char c);

    int m_Fd;
    bool m_Ok = true;
    std::size_t m_Used = 0;
    char m_Buffer[2048];
};

// Copies at most `maxBytes` from the end of the file at `from` into a new file
// `to` (created 0600, never overwriting). Signal-safe. False when either file
// cannot be opened or a write fails.
bool CopyFileTail(const char* from, const char* to, std::uint64_t maxBytes);

}  // namespace Kestro::Crash
