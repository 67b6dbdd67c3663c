/*
 * Records the VM's PCM sound as a WAV file. The owner writes the 44 bytes from WavHeader first,
 * then PCM through write. close goes back and fills in the two size fields that WavHeader leaves
 * at zero. The file is opened on the first write and truncated then, so each open starts a new
 * recording, and m_Total counts the bytes written since that open.
 */
#include "audio/src/audio_out_frame_dumper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "logger/logger.h"

namespace {

void Put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

// Little-endian, lowest byte first: 0x12345678 is stored as 78 56 34 12.
void Put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace

AudioOutFrameDumper::AudioOutFrameDumper(std::string directory, std::string extension, const std::string& name)
    : FrameDumper(std::move(directory), name + extension) {}

AudioOutFrameDumper::~AudioOutFrameDumper() { close(); }

std::string AudioOutFrameDumper::GetPath() const { return GetDirectory() + "/" + GetFileName(); }

std::int32_t AudioOutFrameDumper::init() {
    // Existence is checked before FrameDumper::init so that only a directory that did not exist
    // before is narrowed to 0700. A chmod failure only warns, and init still returns 0.
    struct stat before {};
    const bool existed = ::stat(GetDirectory().c_str(), &before) == 0;
    const std::int32_t rc = FrameDumper::init();
    if (rc < 0) {
        return rc;
    }
    if (!existed && ::chmod(GetDirectory().c_str(), 0700) != 0) {
        KLOG_WARN("could not restrict {} to its owner", GetDirectory());
    }
    return 0;
}

std::int32_t AudioOutFrameDumper::write(const std::uint8_t* data, std::size_t length) {
    if (!IsInitialised()) {
        return -1;
    }
    if (m_Fd < 0) {
        const std::string path = GetPath();
        // O_NOFOLLOW refuses a symbolic link at the path, and O_TRUNC drops whatever the file held
        // before.
        m_Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_Fd < 0) {
            KLOG_ERROR("Failed to open {}", path);
            return -1;
        }
        // A file that existed keeps its mode through O_CREAT: make it private.
        if (::fchmod(m_Fd, 0600) != 0) {
            KLOG_WARN("could not restrict {} to its owner", path);
        }
        m_Total = 0;
    }
    std::size_t done = 0;
    // ::write may write less than asked, so this loops until all length bytes are out. An error or
    // zero return gives -1 with the descriptor left open and m_Total unchanged.
    while (done < length) {
        const ssize_t n = ::write(m_Fd, data + done, length - done);
        if (n <= 0) {
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    m_Total += length;
    return 0;
}

std::int32_t AudioOutFrameDumper::close() {
    if (m_Fd < 0) {
        return 0;
    }
    // The file length fills both fields. The data size at offset 40 is the length minus the
    // 44-byte header, and the RIFF size at offset 4 is the length minus 8. For 1044 bytes these
    // are 1000 and 1036. A file shorter than the header is closed unpatched.
    const off_t length = ::lseek(m_Fd, 0, SEEK_END);
    if (length >= static_cast<off_t>(kWavHeaderSize)) {
        std::uint8_t field[4];
        Put32(field, static_cast<std::uint32_t>(length - 44));
        (void)::pwrite(m_Fd, field, 4, 40);
        Put32(field, static_cast<std::uint32_t>(length - 8));
        (void)::pwrite(m_Fd, field, 4, 4);
    }
    ::close(m_Fd);
    m_Fd = -1;
    return 0;
}

std::array<std::uint8_t, AudioOutFrameDumper::kWavHeaderSize> AudioOutFrameDumper::WavHeader(
    std::uint16_t channels, std::uint32_t sampleRate, std::uint16_t bitsPerSample) {
    // h{} zeroes both size fields for close to fill. For 2 channels, 48000 Hz and 16 bits, the
    // byte rate is 2*48000*2 = 192000 and the block align is 4.
    std::array<std::uint8_t, kWavHeaderSize> h{};
    std::memcpy(h.data(), "RIFF", 4);
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + 12, "fmt ", 4);
    Put32(h.data() + 16, 16);
    Put16(h.data() + 20, 1);
    Put16(h.data() + 22, channels);
    Put32(h.data() + 24, sampleRate);
    const std::uint32_t bytes = bitsPerSample / 8;
    Put32(h.data() + 28, channels * sampleRate * bytes);
    Put16(h.data() + 32, static_cast<std::uint16_t>(channels * bytes));
    Put16(h.data() + 34, bitsPerSample);
    std::memcpy(h.data() + 36, "data", 4);
    return h;
}
