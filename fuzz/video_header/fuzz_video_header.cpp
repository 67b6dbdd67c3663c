// A video frame payload: the media header, its extensions and the stream
// attributes, whole (TCP) and cut into two chunks (UDP, the attributes read
// across the cut). The first byte picks the cut; the parser states of the
// stream live across inputs, as they do in a channel.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "video/src/video_tcp_frame.h"
#include "video/src/video_udp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::shared_ptr<h264_stream_t> h264(h264_new(), h264_free);
    static std::shared_ptr<hevc_stream_t> hevc(hevc_new(), hevc_free);
    if (size == 0) {
        return 0;
    }
    const std::size_t cut = data[0] < size ? data[0] : size - 1;
    ++data;
    --size;
    {
        VideoTcpFrame frame(nullptr, h264, hevc, nullptr);
        frame.parse_frame_header(data, size, true);
        (void)frame.GetFrameRate();
    }
    {
        VideoUdpFrame frame(1, 1, 1, nullptr, h264, hevc, nullptr);
        const std::int64_t header = frame.parse_frame_header(data, cut, true);
        if (header >= 0 && frame.NeedsHeaderContinuation()) {
            frame.parse_frame_header(data + cut, size - cut, false);
        }
        frame.FinishAttributes();
    }
    return 0;
}
