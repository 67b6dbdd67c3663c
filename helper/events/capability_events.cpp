/*
 * Layouts of the capability, input-mode, user-action, bitrate and codec events, each a short flat
 * list of scalars; several events share one layout.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

constexpr FieldSpec kCapabilities[] = {{"capabilities", K::StringList}};
constexpr FieldSpec kStatus[] = {{"status", K::Bool}};
constexpr FieldSpec kMode[] = {{"mode", K::String}};
constexpr FieldSpec kAuthorizations[] = {{"authorizations", K::StringList}};
constexpr FieldSpec kAction[] = {{"action", K::String}};
constexpr FieldSpec kBitrate[] = {{"bitrate", K::Int}};
// The applied events add an error code after the value the user asked for.
constexpr FieldSpec kBitrateApplied[] = {{"bitrate", K::Int}, {"error", K::Int}};
constexpr FieldSpec kRatio[] = {{"ratio", K::Double}};
constexpr FieldSpec kCodec[] = {{"codec", K::String}};
constexpr FieldSpec kCodecApplied[] = {{"codec", K::String}, {"error", K::Int}};
// codecChanged reads the window id at position 0 and the codec at position 1.
constexpr FieldSpec kCodecChanged[] = {{"window_id", K::Int}, {"codec", K::String}};

// restartingStreaming has no fields, so its data is an empty object; mouseMode and mouseControl
// share one layout, as do userSetBitrate and bitrateChanged.
constexpr EventSpec kEvents[] = {
    {"capabilities", kCapabilities},
    {"fullscreen", kStatus},
    {"mouseMode", kMode},
    {"mouseControl", kMode},
    {"authorizationMissing", kAuthorizations},
    {"userAction", kAction},
    {"userSetBitrate", kBitrate},
    {"userBitrateApplied", kBitrateApplied},
    {"bitrateChanged", kBitrate},
    {"bitrateRatioChanged", kRatio},
    {"userSetCodec", kCodec},
    {"userCodecApplied", kCodecApplied},
    {"codecChanged", kCodecChanged},
    {"restartingStreaming", {}},
};

}  // namespace

std::span<const EventSpec> CapabilityEvents() {
    return kEvents;
}

}  // namespace KestroHelper
