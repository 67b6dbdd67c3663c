/*
 * Registers every Counter as a named stat in one list and reads the totals of counters 2 to 12
 * back as one block for the estimator.
 */
#include "video/src/video_packet_stats.h"

VideoPacketStats::VideoPacketStats(std::shared_ptr<Observer> observer)
    : m_Observer(std::move(observer)), m_List(0, "VideoPacketStats") {
    // The names follow the enum order; m_Index maps each counter to the index AddStat returned for
    // its name.
    static constexpr const char* kNames[kCounterCount] = {
        "incoming byterate",
        "packet request",
        "received video packets",
        "unique received video packets",
        "required video packets",
        "resent video packets",
        "full video frames resend",
        "partial video frames resend",
        "unique video chunk resend",
        "timestamp delta variance cumulate",
        "total data size",
        "true detected missing packets",
        "true expected packets",
    };
    for (std::size_t i = 0; i < kCounterCount; ++i) {
        m_Index[i] = m_List.AddStat(kNames[i]);
    }
}

std::array<std::uint64_t, 11> VideoPacketStats::EstimatorBlock() const {
    std::array<std::uint64_t, 11> block{};
    // Entry i holds counter ReceivedPackets + i, so entry 0 is ReceivedPackets and entry 10 is
    // TrueExpectedPackets.
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = Total(static_cast<Counter>(ReceivedPackets + i));
    }
    return block;
}
