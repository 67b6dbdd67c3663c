// Rewrites the CEA-861 extension of an EDID so that the display declares
// basic audio and carries a minimal HDMI vendor-specific data block, adding a
// CEA block when the EDID has no extension. Any thread; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Results of the shared error table that Patch reports.
namespace EdidErrors {
inline constexpr int32_t EDID_INVALID = -1919;
inline constexpr int32_t EDID_PATCH_ERROR = -1918;
}  // namespace EdidErrors

// Working description of one CEA-861 block.
struct CeaInfo {
    uint8_t revision = 0;
    uint8_t flags = 0;
    // Each data block with its header byte first.
    std::vector<std::vector<uint8_t>> dataBlocks;
    std::vector<std::array<uint8_t, 18>> dtds;
    uint32_t legacyTimingCount = 0;
    std::array<uint8_t, 6> hdmiVsdb{};
    bool hasHdmiVsdb = false;
};

// Header 0x65 (vendor specific, 5 bytes), HDMI OUI 00-0C-03, address 1.0.0.0.
inline constexpr std::array<uint8_t, 6> kMinimalHdmiVsdb = {0x65, 0x03, 0x0C, 0x00, 0x10, 0x00};

// Result: EDID_INVALID, EDID_PATCH_ERROR, 0 (already patched; `patched` is a
// copy of the input), n > 0 (patched image of n bytes in `patched`) or -n
// (patched after dropping one detailed timing; n bytes in `patched`). The
// input is never changed; `patched` is empty on failure.
int32_t Patch(const uint8_t* edid, uint64_t length, std::vector<uint8_t>& patched);

void edid_cea_info(CeaInfo& info, const uint8_t* block);
unsigned freespace(const CeaInfo& info);
int maybe_promote(CeaInfo& info);
int insert_vendor_hdmi_minimal(CeaInfo& info);
void WriteCeaBlock(const CeaInfo& info, uint8_t* block);
