/*
 * Gives each display a nonzero 64-bit id by hashing a key built from its EDID, or from its output
 * name when the EDID is shorter than one block; a hash already taken in this call is redone with
 * the output name appended.
 */
#include "linux/screen_ids.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "utils/hash_string.h"

namespace QOZ {

namespace {

uint64_t NonZero(uint64_t id) { return id == 0 ? 1 : id; }

}  // namespace

std::vector<ScreenIdentity> IdentifyScreens(const std::vector<KestroPlatform::ConnectedDisplay>& displays) {
    std::vector<ScreenIdentity> screens;
    std::set<uint64_t> taken;
    // One id per entry, in the order of `displays`, so the result lines up with the input.
    for (const auto& display : displays) {
        std::string key;
        if (display.edid.size() >= KestroPlatform::kEdidBlockSize) {
            const auto& e = display.edid;
            // Bytes 8-9 manufacturer, 10-11 product, 12-15 serial number.
            key = fmt::format("{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}", e[8], e[9], e[10], e[11], e[12],
                              e[13], e[14], e[15]);
        } else {
            key = "output:" + display.outputName;
        }
        uint64_t id = NonZero(KestroUtils::HashString(key));
        if (taken.contains(id)) {
            id = NonZero(KestroUtils::HashString(key + "@" + display.outputName));
        }
        taken.insert(id);
        screens.push_back(ScreenIdentity{id, display});
    }
    return screens;
}

}  // namespace QOZ
