/*
 * Supplies the per-record-type tables the generic stats consumer reads: histogram names, CSV
 * column headers and the CSV row for one record. Both audio record types share one set of names,
 * columns and row builder, while each video type has its own. Each names list follows the sample
 * indices of the matching Push, and each row's values follow its columns' order.
 */
#include "stats/stats_consumers.h"

namespace QOZ {

namespace {

// Indices 0 to 5 here are the samples slots filled by StatsRules::PushAudio.
const std::vector<std::string>& AudioHistogramNames() {
    static const std::vector<std::string> names{"reception_delta", "emission_delta",  "network_duration",
                                                "fid_delta",       "jitter_duration", "decoder_duration"};
    return names;
}

std::vector<std::string> AudioColumns() {
    return {"frame_received", "frame_emitted", "fid", "jitter_put", "jitter_get", "decode_start", "decode_end"};
}

template <typename T>
std::vector<uint64_t> AudioRow(const T& r) {
    // Steady nanoseconds become microseconds by integer division after an unsigned cast: 1,234,567
    // ns gives 1234, and an unset 0 stays 0. emitted and frameId are written unconverted.
    auto us = [](int64_t ns) { return static_cast<uint64_t>(ns) / 1000; };
    return {us(r.received), r.emitted, r.frameId, us(r.jitterPut), us(r.jitterGet), us(r.decodeStart),
            us(r.decodeEnd)};
}

// The same conversion as in AudioRow, used by the video rows.
uint64_t Us(int64_t ns) {
    return static_cast<uint64_t>(ns) / 1000;
}

}  // namespace

const std::vector<std::string>& StatsConsumerTraits<AudioTcpFrameStats>::HistogramNames() {
    return AudioHistogramNames();
}
std::vector<std::string> StatsConsumerTraits<AudioTcpFrameStats>::Columns() {
    return AudioColumns();
}
std::vector<uint64_t> StatsConsumerTraits<AudioTcpFrameStats>::Row(const AudioTcpFrameStats& r) {
    return AudioRow(r);
}

const std::vector<std::string>& StatsConsumerTraits<AudioUdpFrameStats>::HistogramNames() {
    return AudioHistogramNames();
}
std::vector<std::string> StatsConsumerTraits<AudioUdpFrameStats>::Columns() {
    return AudioColumns();
}
std::vector<uint64_t> StatsConsumerTraits<AudioUdpFrameStats>::Row(const AudioUdpFrameStats& r) {
    return AudioRow(r);
}

const std::vector<std::string>& StatsConsumerTraits<VideoTcpFrameStats>::HistogramNames() {
    static const std::vector<std::string> names{"reception", "decode", "overall"};
    return names;
}
std::vector<std::string> StatsConsumerTraits<VideoTcpFrameStats>::Columns() {
    return {"frame_firstseen", "frame_received", "frame_decoding", "frame_decoded", "frame_painting"};
}
std::vector<uint64_t> StatsConsumerTraits<VideoTcpFrameStats>::Row(const VideoTcpFrameStats& r) {
    // The record's created time fills the frame_firstseen column.
    return {Us(r.created), Us(r.received), Us(r.decoding), Us(r.decoded), Us(r.painting)};
}

const std::vector<std::string>& StatsConsumerTraits<VideoUdpFrameStats>::HistogramNames() {
    static const std::vector<std::string> names{"reception", "decrypt", "decode", "overall"};
    return names;
}
std::vector<std::string> StatsConsumerTraits<VideoUdpFrameStats>::Columns() {
    return {"frame_firstseen", "frame_received", "decrypt_start", "decrypt_end",
            "frame_decoding",  "frame_decoded",  "frame_painting"};
}
std::vector<uint64_t> StatsConsumerTraits<VideoUdpFrameStats>::Row(const VideoUdpFrameStats& r) {
    return {Us(r.created),  Us(r.received), Us(r.decryptStart), Us(r.decryptEnd),
            Us(r.decoding), Us(r.decoded),  Us(r.painting)};
}

}  // namespace QOZ
