// CEA-861-F video formats indexed by video identification code (VIC).
// Row 0 is all zero; rows 1 to 107 hold the published timings.
#pragma once

#include <array>
#include <cstddef>

#include "edid/edid_data.h"

inline constexpr size_t kCeaVideoFormatCount = 108;

extern const std::array<CeaVideoFormatTiming, kCeaVideoFormatCount> CeaVideoFormatTable;
