/*
 * Layouts of the session events: bitrate-state and profile changes, codec and chroma changes, ping
 * figures, proxy errors, end-of-session notices, session dates and pop-ups.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

// This record adds an automatic flag to the enabled flag that the global state's record carries
// alone.
constexpr FieldSpec kDynamicBitrate[] = {{"enabled", K::Bool}, {"automatic", K::Bool}};
constexpr FieldSpec kProfile[] = {{"profile", K::String}};
constexpr FieldSpec kCodec[] = {{"codec", K::String}};
constexpr FieldSpec kChroma[] = {{"chroma", K::String}};
// The time stamp is an unsigned 32-bit value: a double when the viewer sends
// one, so that it never turns negative.
constexpr FieldSpec kPing[] = {{"box", K::Double}, {"vm", K::Double}, {"timestamp", K::Number}};
constexpr FieldSpec kProxyError[] = {{"type", K::String}, {"error", K::String}};
// The remaining time reaches the page as int32, so a double sent here gives 0.
constexpr FieldSpec kEndOfSession[] = {{"remainingTime", K::Int}, {"notificationType", K::String}};
constexpr FieldSpec kDates[] = {{"startDate", K::String}, {"endDate", K::String}};
constexpr FieldSpec kPopup[] = {{"type", K::String}};

constexpr EventSpec kEvents[] = {
    {"dynamicBitrateStateChanged", kDynamicBitrate},
    {"streamingProfileChanged", kProfile},
    {"audioOutCodecChanged", kCodec},
    {"videoChromaChanged", kChroma},
    {"pingUpdated", kPing},
    {"vmProxyNetworkError", kProxyError},
    {"endOfSession", kEndOfSession},
    {"sessionDatesUpdated", kDates},
    {"showPopup", kPopup},
};

}  // namespace

std::span<const EventSpec> SessionEvents() {
    return kEvents;
}

}  // namespace KestroHelper
