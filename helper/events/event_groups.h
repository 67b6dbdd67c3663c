// The page events by group, each group's layouts in its own file; the event
// table joins them in table order. Constant tables: any thread.
#pragma once

#include <span>

#include "helper/events/event_layout.h"

namespace KestroHelper {

std::span<const EventSpec> GlobalStateEvents();
std::span<const EventSpec> CapabilityEvents();
std::span<const EventSpec> AudioDeviceEvents();
std::span<const EventSpec> VideoEvents();
std::span<const EventSpec> VmStatsEvents();
std::span<const EventSpec> GamepadEvents();
std::span<const EventSpec> TopologyEvents();
std::span<const EventSpec> DebugInfoEvents();
std::span<const EventSpec> FileTransferEvents();
std::span<const EventSpec> SessionEvents();

}  // namespace KestroHelper
