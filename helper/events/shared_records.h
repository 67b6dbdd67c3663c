// Records that several events carry: the resolution, the screen, the window
// and the topology. Constant tables: any thread.
#pragma once

#include "helper/events/event_layout.h"

namespace KestroHelper::Records {

using K = FieldKind;

// Keys reach the page in this order, height before width, with the refresh rate as a double.
inline constexpr FieldSpec kResolution[] = {
    {"height", K::Int},
    {"width", K::Int},
    {"rate", K::Double},
};

// The current resolution and every available one use the same three-key record.
inline constexpr FieldSpec kScreen[] = {
    {"id", K::String},
    {"manufacturer", K::String},
    {"model", K::String},
    {"known", K::Bool},
    {"scaling", K::Double},
    {"currentResolution", K::Object, kResolution},
    {"availableResolutions", K::ObjectList, kResolution},
};

inline constexpr FieldSpec kWindowVm[] = {
    {"resolution", K::Object, kResolution},
    {"scaling", K::Double},
    {"orientation", K::Int},
};

// A window refers to its screen by the string screen_id, the same kind as a screen's id.
inline constexpr FieldSpec kWindow[] = {
    {"id", K::Int},
    {"is_main", K::Bool},
    {"screen_id", K::String},
    {"vm", K::Object, kWindowVm},
};

inline constexpr FieldSpec kTopology[] = {
    {"windows", K::ObjectList, kWindow},
    {"screens", K::ObjectList, kScreen},
};

// Eight scalar fields; gamepad events send this record whole.
inline constexpr FieldSpec kGamepad[] = {
    {"localIndex", K::Int}, {"name", K::String},   {"controllerType", K::String}, {"vendor", K::String},
    {"vendorId", K::Int},   {"productId", K::Int}, {"state", K::String},          {"remoteIndex", K::Int},
};

}  // namespace KestroHelper::Records
