/*
 * Layout of the single debugInfo event: a video record with renderer, decoder and painter stages
 * plus the viewport size, and a vm record of ping, loss and resolution figures.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

constexpr FieldSpec kStage[] = {{"type", K::String}, {"fps", K::Int}, {"duration", K::Int}};
constexpr FieldSpec kPainter[] = {{"type", K::String}};
// Renderer and decoder share the stage record with type, fps and duration; the painter has only
// its type.
constexpr FieldSpec kVideo[] = {
    {"renderer", K::Object, kStage}, {"decoder", K::Object, kStage}, {"painter", K::Object, kPainter},
    {"viewport_width", K::Int},      {"viewport_height", K::Int},
};
constexpr FieldSpec kVm[] = {
    {"ping", K::Int}, {"packet_loss", K::Int}, {"resolution_width", K::Int}, {"resolution_height", K::Int}};
constexpr FieldSpec kDebugInfo[] = {{"video", K::Object, kVideo}, {"vm", K::Object, kVm}};

constexpr EventSpec kEvents[] = {{"debugInfo", kDebugInfo}};

}  // namespace

std::span<const EventSpec> DebugInfoEvents() {
    return kEvents;
}

}  // namespace KestroHelper
