/*
 * Holds one received KTFP block as a media frame. insert validates the header, copies the block
 * and asks the media class for its header length. The accessors then expose the payload after both
 * headers. Log lines name the frame's dynamic class.
 */
#include "protocols/src/ktfp/tcp_frame.h"

#include <fmt/format.h>

#include <cxxabi.h>
#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "logger/logger.h"
#include "protocols/src/ktfp/ktfp_wire.h"

namespace {

// Readable class name of the media frame for log lines.
std::string ClassName(const TcpFrame& frame) {
    // typeid on the polymorphic reference gives the dynamic media class, not TcpFrame.
    const char* mangled = typeid(frame).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    // __cxa_demangle allocates with malloc, hence std::free. On failure the mangled name is
    // returned.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

// Uses the current steady-clock time as the receive time.
std::int64_t TcpFrame::insert(const std::uint8_t* data, std::size_t size) {
    return insert(data, size, std::chrono::steady_clock::now());
}

std::int64_t TcpFrame::insert(const std::uint8_t* data, std::size_t size,
                              std::chrono::steady_clock::time_point now) {
    const auto header = Ktfp::ParseHeader(data, size);
    if (!header) {
        KLOG_ERROR("tcp({}): block of {} bytes is shorter than its header", ClassName(*this), size);
        return -1;
    }
    if (header->version != Ktfp::kVersion) {
        KLOG_ERROR("tcp({}): unsupported frame version {}", ClassName(*this), header->version);
        return -1;
    }
    m_ReceiveTime = now;
    m_Data.assign(data, data + size);
    m_FrameType = header->frameType;
    m_FrameNumber = header->frameNumber;
    m_Timestamp = header->timestampUs;
    m_HeaderSize = Ktfp::kHeaderSize;

    // The media class parses the body, which is the bytes after the 10-byte KTFP header, as the
    // first chunk.
    const std::int64_t mediaHeader =
        parse_frame_header(m_Data.data() + Ktfp::kHeaderSize, m_Data.size() - Ktfp::kHeaderSize, true);
    // The media header must fit inside the body. For a 114-byte block, the body is 104 bytes, so a
    // media header length of 105 is refused.
    if (mediaHeader < 0 || static_cast<std::uint64_t>(mediaHeader) > m_Data.size() - Ktfp::kHeaderSize) {
        KLOG_ERROR("tcp({}): failed to parse frame header... ver:{}", ClassName(*this), header->version);
        return -1;
    }
    // Example: a 4-byte media header gives a header size of 14, and GetData starts at byte 14 of
    // the block.
    m_HeaderSize += static_cast<std::size_t>(mediaHeader);
    return static_cast<std::int64_t>(m_Data.size());
}

// A null `out` returns 0. Otherwise it copies min(payload, capacity) bytes from GetData, so a
// 100-byte payload with capacity 40 copies 40.
std::int64_t TcpFrame::write(std::uint8_t* out, std::size_t capacity) const {
    if (out == nullptr) {
        return 0;
    }
    const std::size_t count = std::min(GetPayloadSize(), capacity);
    if (count > 0) {
        std::memcpy(out, GetData(), count);
    }
    return static_cast<std::int64_t>(count);
}

std::string TcpFrame::toString() const {
    return fmt::format("#{} @{} ({})", m_FrameNumber, m_Timestamp, m_Data.size());
}

// Microseconds since the steady clock's epoch; only differences between these values are
// meaningful.
std::int64_t TcpFrame::GetReceiveTime() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(m_ReceiveTime.time_since_epoch()).count();
}
