// Input: byte 0 seeds the read sizes, the rest is the TCP stream. The stream
// is fed once pushed and once written in place, in the same pieces; a failed
// call resets the reassembler as the channels do. When neither run failed,
// both must have produced the same frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "network/data_block_factory.h"
#include "protocols/src/ktfp/ktfp_data_block_observer.h"
#include "protocols/src/ktfp/tcp_frame.h"

namespace {

// The first body byte says how long the media header is (0-7 bytes).
class FuzzFrame : public TcpFrame {
  public:
    StatsBase* GetFrameStats() override { return nullptr; }
    std::int64_t parse_frame_header(const std::uint8_t* data, std::size_t size, bool) override {
        if (size == 0) {
            return 0;
        }
        return data[0] == 0xFF ? -1 : data[0] % 8;
    }
    bool NeedsHeaderContinuation() const override { return false; }
};

class Collector : public KtfpDataBlockObserver {
  public:
    void OnFrameReceived(std::unique_ptr<TcpFrame> frame) override {
        frames.push_back(frame->GetBlock());
        // Touch the payload the frame claims to have.
        volatile std::uint8_t sink = 0;
        for (std::size_t i = 0; i < frame->GetDataSize(); ++i) {
            sink = sink ^ frame->GetData()[i];
        }
    }
    std::unique_ptr<TcpFrame> CreateFrame() override { return std::make_unique<FuzzFrame>(); }
    void OnPingReceived(std::chrono::steady_clock::time_point) override { ++pings; }

    std::vector<std::vector<std::uint8_t>> frames;
    int pings = 0;
};

std::size_t PieceSize(std::uint32_t& state, std::size_t left) {
    state = state * 1103515245u + 12345u;
    const std::size_t size = 1 + (state >> 16) % 3000;
    return size < left ? size : left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint32_t seed = data[0];
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;

    Collector pushed;
    DataBlockFactory pushFactory(&pushed, 1024);
    bool pushFailed = false;
    std::uint32_t state = seed;
    for (std::size_t offset = 0; offset < length;) {
        const std::size_t piece = PieceSize(state, length - offset);
        if (!pushFactory.pushData(stream + offset, piece)) {
            pushFailed = true;
            pushFactory.reset();
        }
        offset += piece;
    }

    Collector placed;
    DataBlockFactory placeFactory(&placed, 1024);
    bool placeFailed = false;
    state = seed;
    for (std::size_t offset = 0; offset < length;) {
        std::uint8_t* tail = nullptr;
        std::size_t room = 0;
        placeFactory.getWriteBuffer(tail, room);
        std::size_t piece = PieceSize(state, length - offset);
        if (room == 0) {
            std::abort();  // the reassembler must always offer room
        }
        piece = piece < room ? piece : room;
        for (std::size_t i = 0; i < piece; ++i) {
            tail[i] = stream[offset + i];
        }
        if (!placeFactory.onDataWritten(piece)) {
            placeFailed = true;
            placeFactory.reset();
        }
        offset += piece;
    }

    if (!pushFailed && !placeFailed && (pushed.frames != placed.frames || pushed.pings != placed.pings)) {
        std::abort();
    }
    return 0;
}
