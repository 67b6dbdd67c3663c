/*
 * Records received video into one file. init runs the base dumper's setup and then opens the file.
 * write appends each frame's payload once a key frame has been seen. close, which the destructor
 * also calls, ends the dump. The enabled flag is checked first by write and close.
 */
#include "video/src/video_frame_dumper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "logger/logger.h"
#include "protocols/src/ktfp/network_frame.h"

VideoFrameDumper::VideoFrameDumper(std::string directory, std::string extension)
    : FrameDumper(std::move(directory), "video" + std::move(extension)) {}

VideoFrameDumper::~VideoFrameDumper() { close(); }

std::string VideoFrameDumper::GetPath() const { return GetDirectory() + "/" + GetFileName(); }

std::int32_t VideoFrameDumper::init() {
    const std::int32_t rc = FrameDumper::init();
    if (rc < 0) {
        return rc;
    }
    const std::string path = GetPath();
    // O_NOFOLLOW makes open fail when the path is a symbolic link. O_TRUNC empties a reused file,
    // so each dump starts fresh.
    m_Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_Fd < 0) {
        KLOG_ERROR("Failed to open {}", path);
        m_Enabled = false;
        return -1;
    }
    // A file that existed keeps its mode through O_CREAT: make it private.
    if (::fchmod(m_Fd, 0600) != 0) {
        KLOG_WARN("could not restrict {} to its owner", path);
    }
    KLOG_WARN("Received video is being written to {} until the dump is stopped", path);
    m_Enabled = true;
    m_WaitForKeyFrame = true;
    return 0;
}

std::int32_t VideoFrameDumper::close() {
    // A second close finds the dump disabled and returns -1 without touching the descriptor.
    if (!m_Enabled) {
        return -1;
    }
    m_Enabled = false;
    if (m_Fd >= 0) {
        ::close(m_Fd);
        m_Fd = -1;
    }
    return 0;
}

std::int32_t VideoFrameDumper::write(const NetworkFrame& frame) {
    if (!m_Enabled) {
        return -1;
    }
    // Frames skipped while waiting for a key frame count as success (0), not as errors.
    if (m_WaitForKeyFrame && !frame.IsKeyFrame()) {
        return 0;
    }
    m_WaitForKeyFrame = false;
    std::vector<std::uint8_t> bytes(frame.GetPayloadSize());
    if (bytes.empty()) {
        return 0;
    }
    // The payload is first copied out of the frame. A copy of zero or fewer bytes is dropped
    // without writing.
    const std::int64_t copied = frame.write(bytes.data(), bytes.size());
    if (copied <= 0) {
        return 0;
    }
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes from `done`. An interrupted call
    // (EINTR) is retried; any other error returns -1 for this frame.
    while (done < static_cast<std::size_t>(copied)) {
        const ssize_t n = ::write(m_Fd, bytes.data() + done, static_cast<std::size_t>(copied) - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            KLOG_ERROR("Failed to write the video dump {}: {}", GetPath(), std::strerror(errno));
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::int32_t VideoFrameDumper::write(const std::uint8_t* data, std::size_t length) {
    (void)data;
    (void)length;
    return 0;
}
