/*
 * Implements the buffered writer and a file-tail copier using only open, read, write, lseek, fstat
 * and close, with no heap use. Every formatter sends its bytes through Put, which writes out the
 * 2048-byte buffer whenever it is full. A failed write still empties the buffer, so those bytes
 * are lost and Ok stays false from then on.
 */
#include "platform/crash/signal_safe_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Kestro::Crash {

namespace {

// write may accept fewer bytes than asked, so the loop continues from where it stopped; EINTR is
// retried, since a signal can interrupt the call.
bool WriteAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

void SignalSafeWriter::Put(char c) {
    // With all 2048 bytes used, the buffer is written out first and the new byte goes to position
    // 0.
    if (m_Used == sizeof(m_Buffer)) Flush();
    m_Buffer[m_Used++] = c;
}

void SignalSafeWriter::Raw(const char* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) Put(data[i]);
}

void SignalSafeWriter::Raw(const char* text) {
    if (text != nullptr) Raw(text, strlen(text));
}

void SignalSafeWriter::JsonString(const char* data, std::size_t length) {
    static const char kHex[] = "0123456789abcdef";
    Put('"');
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        switch (c) {
            case '"': Raw("\\\"", 2); break;
            case '\\': Raw("\\\\", 2); break;
            case '\n': Raw("\\n", 2); break;
            case '\r': Raw("\\r", 2); break;
            case '\t': Raw("\\t", 2); break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    Raw("\\u00", 4);
                    Put(kHex[c >> 4]);
                    Put(kHex[c & 0xf]);
                } else {
                    Put(static_cast<char>(c));
                }
        }
    }
    Put('"');
}

void SignalSafeWriter::JsonString(const char* text) {
    // A null pointer writes "" rather than nothing.
    JsonString(text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

void SignalSafeWriter::Unsigned(std::uint64_t value) {
    // 20 digits hold the largest value, 18446744073709551615. The digits are stored lowest first
    // and then emitted in reverse, and the do-while gives "0" for zero.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) Put(digits[--count]);
}

// For the smallest value, ~0x8000000000000000 + 1 is 0x8000000000000000, which prints
// 9223372036854775808 after the '-'.
void SignalSafeWriter::Signed(std::int64_t value) {
    if (value < 0) {
        Put('-');
        // Negate in unsigned arithmetic so that the smallest value works too.
        Unsigned(~static_cast<std::uint64_t>(value) + 1);
    } else {
        Unsigned(static_cast<std::uint64_t>(value));
    }
}

void SignalSafeWriter::Hex(std::uint64_t value) {
    static const char kHex[] = "0123456789abcdef";
    // Sixteen nibbles cover 64 bits; for 0xdeadbeef the digits are stored f,e,e,b,d,a,e,d and
    // printed in reverse.
    char digits[16];
    int count = 0;
    do {
        digits[count++] = kHex[value & 0xf];
        value >>= 4;
    } while (value != 0);
    Raw("0x", 2);
    while (count > 0) Put(digits[--count]);
}

bool SignalSafeWriter::Flush() {
    if (m_Used > 0) {
        // A negative fd fails without calling write; the buffered bytes are dropped either way.
        if (m_Fd < 0 || !WriteAll(m_Fd, m_Buffer, m_Used)) m_Ok = false;
        m_Used = 0;
    }
    return m_Ok;
}

bool CopyFileTail(const char* from, const char* to, std::uint64_t maxBytes) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int in = open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return false;
    struct stat info {};
    // Only regular files: a path that names a FIFO or a device could block or
    // never end.
    if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(in);
        return false;
    }
    // O_EXCL refuses an existing destination, O_NOFOLLOW refuses a symlink there, and the new file
    // gets mode 0600.
    const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // For a 10-byte file and maxBytes 4, reading starts at offset 6 and copies the last 4 bytes.
    if (size > maxBytes) lseek(in, static_cast<off_t>(size - maxBytes), SEEK_SET);
    // Reading stops at end of file or after maxBytes, so a file that grows during the copy is cut
    // at the budget.
    std::uint64_t left = maxBytes;
    bool ok = true;
    char buffer[4096];
    while (left > 0) {
        const std::size_t want = left < sizeof(buffer) ? static_cast<std::size_t>(left) : sizeof(buffer);
        const ssize_t got = read(in, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        // A return of 0 is end of file and counts as success; any other error ends the copy as a
        // failure.
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!WriteAll(out, buffer, static_cast<std::size_t>(got))) {
            ok = false;
            break;
        }
        left -= static_cast<std::uint64_t>(got);
    }
    close(in);
    // A failed close of the destination also counts as failure.
    if (close(out) != 0) ok = false;
    return ok;
}

}  // namespace Kestro::Crash
