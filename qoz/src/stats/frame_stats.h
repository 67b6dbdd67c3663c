// The statistics records of received media frames: the network part, the
// UDP part and the media part, combined per channel kind. Every time point is
// steady-clock nanoseconds, 0 when not set.
#pragma once

#include <memory>

#include "protocols/src/ktfp/network_frame.h"
#include "protocols/src/kufp/udp_frame.h"
#include "stats/stats_base.h"

namespace QOZ {

// The audio pipeline's part.
struct AudioFrameStats {
    int64_t jitterPut = 0;
    int64_t jitterGet = 0;
    int64_t decodeStart = 0;
    int64_t decodeEnd = 0;
};

// The video pipeline's part.
struct VideoFrameStats {
    float frameRate = 0.0f;  // Hz, 0 when not given
    int64_t decoding = 0;
    int64_t decoded = 0;
    int64_t painting = 0;
    bool iFrame = false;
};

template <typename Derived>
class ClonableStats : public StatsBase {
  public:
    std::unique_ptr<StatsBase> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

struct AudioTcpFrameStats : ClonableStats<AudioTcpFrameStats>, NetworkFrame::Stats, AudioFrameStats {};
struct AudioUdpFrameStats : ClonableStats<AudioUdpFrameStats>, NetworkFrame::Stats, UdpFrame::Stats, AudioFrameStats {};
struct VideoTcpFrameStats : ClonableStats<VideoTcpFrameStats>, NetworkFrame::Stats, VideoFrameStats {};
struct VideoUdpFrameStats : ClonableStats<VideoUdpFrameStats>, NetworkFrame::Stats, UdpFrame::Stats, VideoFrameStats {};

}  // namespace QOZ
