/*
 * Declares the screen-topology events the page can receive, each name paired with its data fields;
 * topologyChanged nests the shared topology record, and TopologyEvents returns the table as a span
 * over static storage.
 */
#include "helper/events/event_groups.h"
#include "helper/events/shared_records.h"

namespace KestroHelper {

namespace {

using K = FieldKind;

constexpr FieldSpec kTopology[] = {{"topology", K::Object, Records::kTopology}};
constexpr FieldSpec kScreenId[] = {{"screen_id", K::String}};
constexpr FieldSpec kConfigSet[] = {{"screen_id", K::String}, {"success", K::Bool}, {"status", K::String}};

constexpr EventSpec kEvents[] = {
    {"topologyChanged", kTopology},
    {"screenAdded", kScreenId},
    {"screenRemoved", kScreenId},
    {"displayConfigSet", kConfigSet},
};

}  // namespace

std::span<const EventSpec> TopologyEvents() {
    return kEvents;
}

}  // namespace KestroHelper
