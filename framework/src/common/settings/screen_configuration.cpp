/*
 * Implements the text form, validity check, loose equality and JSON conversion of
 * Settings::ScreenConfiguration. Equality tolerates small rate differences and sizes matched
 * through the physical size. from_json reads member by member over the existing values, so absent
 * keys keep whatever the record already held.
 */
#include <cmath>
#include <sstream>

#include "settings/json_read_member.h"
#include "settings/settings.h"

using SettingsJson::ReadMember;

std::string Settings::ScreenConfiguration::toString() const {
    std::ostringstream os;
    os << width << "x" << height << " @ " << rate << "Hz x" << scaling << " (pos: " << posX << "," << posY
       << ")";
    // The physical size is printed only when both of its sides are known, e.g. 2880x1800 @ 60Hz x2
    // (pos: 0,0) with physical size 1440x900.
    if (physicalSize.width != 0 && physicalSize.height != 0) {
        os << " with physical size " << physicalSize.width << "x" << physicalSize.height;
    }
    return os.str();
}

bool Settings::ScreenConfiguration::isValid() const {
    return width != 0 && height != 0 && rate != 0.0f;
}

bool Settings::ScreenConfiguration::operator==(const ScreenConfiguration& other) const {
    // Either side may describe a HiDPI screen by its backing size with the
    // logical size as physical size; two physical sizes alone never match.
    const bool sameSize = (width == other.width && height == other.height) ||
                          (width == other.physicalSize.width && height == other.physicalSize.height) ||
                          (physicalSize.width == other.width && physicalSize.height == other.height);
    // Example: 59.94 against 60 differs by 0.06, a match; 59 against 60.5 differs by 1.5, no
    // match.
    const bool sameRate = std::fabs(rate - other.rate) <= 1.0f;  // false for NaN
    return sameSize && sameRate && posX == other.posX && posY == other.posY && scaling == other.scaling &&
           rotation == other.rotation;
}

void to_json(nlohmann::json& j, const Settings::ScreenConfiguration& value) {
    j = nlohmann::json{
        {"width", value.width},
        {"height", value.height},
        {"rate", value.rate},
        {"posX", value.posX},
        {"posY", value.posY},
        {"scaling", value.scaling},
        {"rotation", value.rotation},
        {"physicalSize", {{"width", value.physicalSize.width}, {"height", value.physicalSize.height}}}};
}

void from_json(const nlohmann::json& j, Settings::ScreenConfiguration& value) {
    // A non-object such as null, an array or a number leaves the record unchanged instead of
    // throwing.
    if (!j.is_object()) {
        return;
    }
    ReadMember(j, "width", value.width);
    ReadMember(j, "height", value.height);
    ReadMember(j, "rate", value.rate);
    ReadMember(j, "posX", value.posX);
    ReadMember(j, "posY", value.posY);
    ReadMember(j, "scaling", value.scaling);
    ReadMember(j, "rotation", value.rotation);
    auto it = j.find("physicalSize");
    // A physicalSize that is missing or not an object leaves both physical dimensions as they
    // were.
    if (it != j.end() && it->is_object()) {
        ReadMember(*it, "width", value.physicalSize.width);
        ReadMember(*it, "height", value.physicalSize.height);
    }
}
