/*
 * Describes the data object of each video and window event the page receives, as constant field
 * tables. Each FieldSpec gives a key and its kind, and an Object or ObjectList entry points at a
 * nested table, so videoLayout holds a list of layouts that each hold a position rectangle.
 * Resolution and screen records come from the shared records instead of being declared again here.
 * VideoEvents returns the event table as a span over static storage, so it stays valid for the
 * program's life.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

using Records::kResolution;
using Records::kScreen;

constexpr FieldSpec kRect[] = {{"x", K::Int}, {"y", K::Int}, {"width", K::Int}, {"height", K::Int}};
constexpr FieldSpec kLayout[] = {{"position", K::Object, kRect}};
constexpr FieldSpec kVideoLayout[] = {{"layouts", K::ObjectList, kLayout}};
constexpr FieldSpec kWindowResolution[] = {{"window_id", K::Int}, {"resolution", K::Object, kResolution}};
// A bare width and height pair, not the shared resolution record, used for both the bad and the
// fallback resolution.
constexpr FieldSpec kSize[] = {{"width", K::Int}, {"height", K::Int}};
constexpr FieldSpec kResolutionFallback[] = {
    {"screen_id", K::String},
    {"source", K::String},
    {"badResolution", K::Object, kSize},
    {"fallbackResolution", K::Object, kSize},
};
constexpr FieldSpec kConfiguration[] = {{"codec", K::String}, {"width", K::Int}, {"height", K::Int}};
constexpr FieldSpec kNotSupported[] = {
    {"screen_id", K::String}, {"source", K::String}, {"configuration", K::Object, kConfiguration}};
constexpr FieldSpec kScreenChanged[] = {
    {"window_id", K::Int}, {"resolution", K::Object, kResolution}, {"screen", K::Object, kScreen}};
constexpr FieldSpec kChangingScreen[] = {
    {"window_id", K::Int},  {"screen_id", K::String},    {"resolution", K::Object, kResolution},
    {"scaling", K::Double}, {"manufacturer", K::String}, {"model", K::String},
};
constexpr FieldSpec kChangingConfiguration[] = {{"window_id", K::Int},
                                                {"resolution", K::Object, kResolution},
                                                {"scaling", K::Double},
                                                {"orientation", K::Int}};
constexpr FieldSpec kAvailable[] = {{"window_id", K::Int}, {"available", K::Bool}};
constexpr FieldSpec kWindowId[] = {{"window_id", K::Int}};

constexpr EventSpec kEvents[] = {
    {"videoLayout", kVideoLayout},
    {"videoFallbackSoftware", {}},
    {"currentDisplayResolution", kWindowResolution},
    {"videoResolutionFallback", kResolutionFallback},
    {"videoConfigurationNotSupported", kNotSupported},
    {"currentScreenChanged", kScreenChanged},
    {"changingScreen", kChangingScreen},
    {"changingConfiguration", kChangingConfiguration},
    {"videoAvailable", kAvailable},
    {"startingWindow", kWindowId},
    {"windowRemoved", kWindowId},
};

}  // namespace

std::span<const EventSpec> VideoEvents() {
    return kEvents;
}

}  // namespace KestroHelper
