// Describes the machine and program the client runs on; its JSON form (format
// version "1.0.0") is logged at start-up, sent to the VM proxy and read back
// from it. A plain value: any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace Kestro {

class PlatformDescription {
  public:
    static constexpr const char* kFormatVersion = "1.0.0";

    PlatformDescription() = default;
    PlatformDescription(std::string os, std::string osName, std::string osVersion, std::string arch,
                        std::string platformType, std::string timestamp, std::string deviceId);

    const std::string& GetOs() const { return os; }
    const std::string& GetOsName() const { return osName; }
    const std::string& GetOsVersion() const { return osVersion; }
    const std::string& GetArch() const { return arch; }
    const std::string& GetPlatformType() const { return platformType; }
    const std::string& GetVersion() const { return version; }
    const std::string& GetTimestamp() const { return timestamp; }
    const std::string& GetDeviceId() const { return deviceId; }

    // Every field but the device id is non-empty.
    bool IsValid() const;
    bool operator==(const PlatformDescription&) const = default;

    // An empty object when the description is not valid.
    nlohmann::json ToJson() const;
    // A value whose "version" is not "1.0.0" (or that is not an object) gives
    // empty fields, with a warning. A key holding a non-string lets the JSON
    // library's type error through to the caller.
    static PlatformDescription FromJson(const nlohmann::json& json);

    // This machine: "linux", the pretty name and version from /etc/os-release,
    // the kernel's machine name, platform type "desktop", the local time now.
    static PlatformDescription FromCurrentMachine(const std::string& deviceId);

  private:
    std::string os;
    std::string osName;
    std::string osVersion;
    std::string arch;
    std::string platformType;
    std::string version = kFormatVersion;
    std::string timestamp;
    std::string deviceId;
};

// KEY=value lines of an os-release file; quotes removed and \-escapes of
// double-quoted values resolved; comments and malformed lines skipped.
std::map<std::string, std::string> ParseOsRelease(std::string_view content);

}  // namespace Kestro
