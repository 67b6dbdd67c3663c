// The statistics records of received media frames: the network part, the
// UDP part and the media part, combined per channel kind (the video ones
// come from the video pipeline). Every time point is steady-clock
// nanoseconds, 0 when not set.
#pragma once

#include <memory>

#include "protocols/src/ktfp/network_frame.h"
#include "protocols/src/kufp/udp_frame.h"
#include "stats/stats_base.h"
#include "video/src/video_frame_stats.h"

namespace QOZ {

// The audio pipeline's part.
struct AudioFrameStats {
    int64_t jitterPut = 0;
    int64_t jitterGet = 0;
    int64_t decodeStart = 0;
    int64_t decodeEnd = 0;
};

// The video records are the video pipeline's own (one type from the
// channel that makes them to the consumer that reads them).
using VideoFrameStats = ::VideoFrameStats;
using VideoTcpFrameStats = ::VideoTcpFrameStats;
using VideoUdpFrameStats = ::VideoUdpFrameStats;

template <typename Derived>
class ClonableStats : public StatsBase {
  public:
    std::unique_ptr<StatsBase> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

struct AudioTcpFrameStats : ClonableStats<AudioTcpFrameStats>, NetworkFrame::Stats, AudioFrameStats {};
struct AudioUdpFrameStats : ClonableStats<AudioUdpFrameStats>, NetworkFrame::Stats, UdpFrame::Stats, AudioFrameStats {};

}  // namespace QOZ
