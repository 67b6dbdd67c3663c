/*
 * Lays out vmStats, the only event in this group, as a data object with five nested objects of
 * integer counters: general, video, audio, input and cursor. VmStatsEvents returns the one-entry
 * table as a span.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

constexpr FieldSpec kGeneral[] = {
    {"ping", K::Int}, {"bitrate_client", K::Int}, {"bitrate_server", K::Int}, {"packet_loss", K::Int}};
constexpr FieldSpec kVideo[] = {
    {"acquisition_fps_proxy", K::Int}, {"encoding_fps_proxy", K::Int}, {"bitrate", K::Int},
    {"packet_loss", K::Int},           {"acquisition_delay", K::Int},  {"encoding_delay", K::Int},
};
constexpr FieldSpec kAudio[] = {{"fps", K::Int},
                                {"bitrate", K::Int},
                                {"packet_loss", K::Int},
                                {"acquisition_delay", K::Int},
                                {"encoding_delay", K::Int}};
constexpr FieldSpec kInput[] = {
    {"fps", K::Int}, {"bitrate", K::Int}, {"packet_loss", K::Int}, {"injection_delay", K::Int}};
constexpr FieldSpec kCursor[] = {{"fps", K::Int}, {"bitrate", K::Int}};
// Keys such as bitrate and packet_loss repeat across the nested tables, which works because each
// object is keyed on its own; in all the layout holds 5 object keys plus 4 + 6 + 5 + 4 + 2 inside
// them, 26 keys.
constexpr FieldSpec kStats[] = {
    {"general", K::Object, kGeneral}, {"video", K::Object, kVideo},   {"audio", K::Object, kAudio},
    {"input", K::Object, kInput},     {"cursor", K::Object, kCursor},
};

constexpr EventSpec kEvents[] = {{"vmStats", kStats}};

}  // namespace

std::span<const EventSpec> VmStatsEvents() {
    return kEvents;
}

}  // namespace KestroHelper
