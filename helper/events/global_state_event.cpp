/*
 * Layout of the single globalState event: one snapshot of the session whose 25 argument positions
 * map, in order, to the top-level keys below, most of them nested records.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

constexpr FieldSpec kFullscreen[] = {{"status", K::Bool}};
constexpr FieldSpec kMouseMode[] = {{"mode", K::String}, {"control", K::String}};
constexpr FieldSpec kUser[] = {{"uuid", K::String}};
constexpr FieldSpec kSession[] = {{"id", K::String}, {"startDate", K::String}, {"endDate", K::String}};
constexpr FieldSpec kFairUse[] = {
    {"total", K::Int}, {"usage", K::Int}, {"threshold", K::Double}, {"renewalDate", K::String}};
constexpr FieldSpec kVideo[] = {
    {"userBitrate", K::Int},         {"bitrate", K::Int},
    {"userCodec", K::String},        {"codec", K::String},
    {"bitrateRatio", K::Double},     {"supportsVideoChroma444", K::Bool},
    {"automaticFramerate", K::Bool},
};
// Here only the enabled flag is kept, while dynamicBitrateStateChanged also sends an automatic
// flag.
constexpr FieldSpec kDynamicBitrate[] = {{"enabled", K::Bool}};
constexpr FieldSpec kHost[] = {{"battery", K::String}};
// Every vm value but the port is read as a string, so a port sent as text arrives as 0.
constexpr FieldSpec kVm[] = {
    {"ip", K::String},
    {"port", K::Int},
    {"token", K::String},
    {"usbToken", K::String},
    {"environment", K::String},
    {"miraboleUrl", K::String},
    {"messaging_url", K::String},
    {"vmProvider", K::String},
    {"sessionId", K::String},
};
constexpr FieldSpec kStage[] = {
    {"decoder", K::String}, {"renderer", K::String}, {"painter", K::String},
    {"codec", K::String},   {"chroma", K::String},   {"mode", K::String},
};
// Input and output stages share one record; the hyphenated key reaches the page unchanged.
constexpr FieldSpec kPipeline[] = {
    {"input", K::Object, kStage}, {"output", K::Object, kStage}, {"fallback-software-decoding", K::Bool}};
// Ping times are doubles, so an int sent here gives 0.0, since Scalar does not convert.
constexpr FieldSpec kPing[] = {{"box", K::Double}, {"vm", K::Double}};
constexpr FieldSpec kNetwork[] = {{"ping", K::Object, kPing}};

// Position i of the argument list fills entry i; a shorter list still yields every key, at its
// zero.
constexpr FieldSpec kGlobalState[] = {
    {"capabilities", K::StringList},
    {"fullscreen", K::Object, kFullscreen},
    {"mouseMode", K::Object, kMouseMode},
    {"user", K::Object, kUser},
    {"session", K::Object, kSession},
    {"fairUse", K::Object, kFairUse},
    {"video", K::Object, kVideo},
    {"gamepadCompatibilityMode", K::Bool},
    {"fit_to_screen", K::Bool},
    {"display_safe_mode", K::Bool},
    {"use_microphone", K::Bool},
    {"enable_microphone", K::Bool},
    {"follow_default_microphone", K::Bool},
    {"clipboard_sync", K::Bool},
    {"networkState", K::String},
    {"dynamicBitrateState", K::Object, kDynamicBitrate},
    {"streamingProfile", K::String},
    {"audioOutCodec", K::String},
    {"automaticMultiscreen", K::Bool},
    {"maxScreenCount", K::Int},
    {"topology", K::Object, Records::kTopology},
    {"host", K::Object, kHost},
    {"vm", K::Object, kVm},
    {"pipeline", K::Object, kPipeline},
    {"network", K::Object, kNetwork},
};

constexpr EventSpec kEvents[] = {{"globalState", kGlobalState}};

}  // namespace

std::span<const EventSpec> GlobalStateEvents() {
    return kEvents;
}

}  // namespace KestroHelper
