/*
 * Writes one frame's payload per call into a numbered file under the dumper's directory, which
 * init() has first made private. The counter only moves after a fully written file, so the next
 * call reuses the number of a failed one and O_TRUNC overwrites it.
 */
#include "cursor/src/cursor_frame_dumper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "logger/logger.h"
#include "protocols/src/ktfp/network_frame.h"

std::int32_t CursorFrameDumper::init() {
    const std::int32_t result = FrameDumper::init();
    if (result == 0) {
        // Cursor shapes can show what the user is looking at.
        ::chmod(GetDirectory().c_str(), 0700);
    }
    return result;
}

std::int32_t CursorFrameDumper::write(const NetworkFrame& frame) {
    if (!IsInitialised()) {
        return -1;
    }
    const std::string path = GetDirectory() + "/" + std::to_string(m_Counter) + GetFileName();
    // O_NOFOLLOW fails the open when the last path part is a symlink. The 0600 mode given here
    // only applies to a new file and is narrowed by the umask, which is why fchmod follows.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        KLOG_ERROR("Failed to open {}", path);
        return -1;
    }
    ::fchmod(fd, 0600);
    std::vector<std::uint8_t> data(frame.GetPayloadSize());
    const std::int64_t copied = data.empty() ? 0 : frame.write(data.data(), data.size());
    std::size_t done = 0;
    // A zero or negative copy count leaves the file empty and still returns 0.
    const std::size_t total = copied > 0 ? static_cast<std::size_t>(copied) : 0;
    bool ok = true;
    while (done < total) {
        const ssize_t n = ::write(fd, data.data() + done, total - done);
        // A write interrupted by a signal is retried; a zero return counts as failure so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) {
        KLOG_ERROR("Failed to write {}", path);
        return -1;
    }
    ++m_Counter;
    return 0;
}
