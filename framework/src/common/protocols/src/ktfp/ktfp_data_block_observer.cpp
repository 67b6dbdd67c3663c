/*
 * Applies the KTFP framing rules on behalf of a stream reassembler and dispatches each finished
 * block by its header's frame type. Pings and frames are timed with SteadyNow, so tests can
 * control both clocks.
 */
#include "protocols/src/ktfp/ktfp_data_block_observer.h"

#include "logger/logger.h"
#include "protocols/src/ktfp/ktfp_wire.h"

// Checks only the version nibble: a first byte of 0x12 gives 10, and 0x11 gives -1.
std::int64_t KtfpDataBlockObserver::GetHeaderSize(std::uint8_t firstByte) {
    return (firstByte & 0x0F) == Ktfp::kVersion ? static_cast<std::int64_t>(Ktfp::kHeaderSize) : -1;
}

std::int64_t KtfpDataBlockObserver::GetBodySize(const std::uint8_t* header, std::size_t headerSize) {
    const auto parsed = Ktfp::ParseHeader(header, headerSize);
    if (!parsed || parsed->version != Ktfp::kVersion) {
        return -1;
    }
    // Rejecting the length here stops the reassembler from sizing a buffer for it.
    if (parsed->bodyLength > Ktfp::kMaxBodySize) {
        KLOG_ERROR("ktfp: body length {} above the limit of {} bytes", parsed->bodyLength,
                   Ktfp::kMaxBodySize);
        return -1;
    }
    return parsed->bodyLength;
}

// Every header is accepted, because GetHeaderSize and GetBodySize already reject other versions
// and oversized lengths.
bool KtfpDataBlockObserver::IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) {
    (void)header;
    (void)headerSize;
    return true;
}

bool KtfpDataBlockObserver::OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) {
    const auto header = Ktfp::ParseHeader(block, blockSize);
    if (!header) {
        return false;
    }
    switch (header->frameType) {
        case Ktfp::kFrameTypeSkip:
            return true;
        case Ktfp::kFrameTypePing:
            // The timestamp is treated as the time since sending: a value of 1,500,000 gives now
            // minus 1.5 s.
            OnPingReceived(SteadyNow() - std::chrono::microseconds(header->timestampUs));
            return true;
        case Ktfp::kFrameTypeIFrame:
        case Ktfp::kFrameTypePFrame: {
            auto frame = CreateFrame();
            // The frame keeps a copy of the block, so `block` need not outlive this call.
            if (!frame || frame->insert(block, blockSize, SteadyNow()) < 0) {
                KLOG_ERROR("Failed to insert frame");
                return false;
            }
            OnFrameReceived(std::move(frame));
            return true;
        }
        // Unknown types are logged but return true, so the stream keeps being read.
        default:
            KLOG_ERROR("Unknown header type : {}", header->frameType);
            return true;
    }
}
