/*
 * Builds, checks and converts a PlatformDescription to and from JSON. ToJson writes the eight
 * fields under hyphenated keys, but only when IsValid holds; otherwise it writes an empty object.
 * FromJson first checks the "version" key against kFormatVersion and reads the other keys only
 * when it matches. Missing keys and non-object input become empty strings through ReadString, so a
 * result read from incomplete JSON may fail IsValid.
 */
#include "logger/src/platform_description/platform_description.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "logger/logger.h"

namespace Kestro {

namespace {
// Missing key: empty. A non-string value throws the library's type error.
std::string ReadString(const nlohmann::json& json, const char* key) {
    if (!json.is_object()) {
        return {};
    }
    auto it = json.find(key);
    if (it == json.end()) {
        return {};
    }
    // Throws the library's type error for a non-string value, and FromJson lets it through.
    return it->get<std::string>();
}
}  // namespace

PlatformDescription::PlatformDescription(std::string os, std::string osName, std::string osVersion,
                                         std::string arch, std::string platformType, std::string timestamp,
                                         std::string deviceId)
    : os(std::move(os)),
      osName(std::move(osName)),
      osVersion(std::move(osVersion)),
      arch(std::move(arch)),
      platformType(std::move(platformType)),
      timestamp(std::move(timestamp)),
      deviceId(std::move(deviceId)) {}

bool PlatformDescription::IsValid() const {
    // The device id is left out, so a description with an empty device id is still valid.
    return !os.empty() && !osName.empty() && !osVersion.empty() && !arch.empty() && !platformType.empty() &&
           !version.empty() && !timestamp.empty();
}

nlohmann::json PlatformDescription::ToJson() const {
    if (!IsValid()) {
        // An invalid description is written as {}, which FromJson then rejects because it has no
        // version.
        return nlohmann::json::object();
    }
    return nlohmann::json{{"os", os},
                          {"os-name", osName},
                          {"os-version", osVersion},
                          {"arch", arch},
                          {"platform-type", platformType},
                          {"version", version},
                          {"timestamp", timestamp},
                          {"device-id", deviceId}};
}

PlatformDescription PlatformDescription::FromJson(const nlohmann::json& json) {
    const std::string parsedVersion = ReadString(json, "version");
    // A missing key reads as empty, which never matches "1.0.0", so the result is a default
    // description that fails IsValid.
    if (parsedVersion != kFormatVersion) {
        KLOG_WARN("Parsed invalid PlatformDescription version: {}", parsedVersion);
        return PlatformDescription{};
    }
    std::string os = ReadString(json, "os");
    std::string osName = ReadString(json, "os-name");
    std::string osVersion = ReadString(json, "os-version");
    std::string arch = ReadString(json, "arch");
    std::string platformType = ReadString(json, "platform-type");
    std::string timestamp = ReadString(json, "timestamp");
    std::string deviceId = ReadString(json, "device-id");
    // The version field is not passed in; the constructor keeps the default kFormatVersion, which
    // equals the version just checked.
    return PlatformDescription(std::move(os), std::move(osName), std::move(osVersion), std::move(arch),
                               std::move(platformType), std::move(timestamp), std::move(deviceId));
}

}  // namespace Kestro
