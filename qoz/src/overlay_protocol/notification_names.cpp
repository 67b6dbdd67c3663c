/*
 * Maps enumeration values to the texts the page receives. Each OverlayNameTable value selects one
 * Table by its ordinal. OverlayName subtracts that table's first value and returns the name at the
 * resulting offset. For any value outside the list it returns the table's fallback text instead.
 * CapabilityNames and AuthorizationNames build name lists from the flags the caller passes.
 */
#include "overlay_protocol/notification_names.h"

#include <array>
#include <initializer_list>

namespace QOZ {

namespace {

// first shifts the index. With first set to 1, the value 0 has no name and gets the fallback.
struct Table {
    int64_t first;  // value of the first name
    std::initializer_list<std::string_view> names;
    std::string_view fallback;
};

const Table& Lookup(OverlayNameTable table) {
    // Indexed by the OverlayNameTable ordinal, so the 26 entries must stay in the enumeration's
    // order. Inserting a table anywhere else would shift every later lookup onto the wrong list.
    static const std::array<Table, 26> kTables = {{
        {0, {"none", "locked", "unlocked"}, ""},
        {0, {"user", "smart", "undefined"}, ""},
        {0, {"toggleOverlay", "showLocalDevices", "toggleStatsOverlay"}, ""},
        {0, {"Undefined", "Default", "H264", "H265", "AV1"}, ""},
        {1, {"Default", "420", "444"}, "undefined"},
        {0, {"initializing", "great", "laggy", "unstable", "unknown"}, ""},
        {1, {"speed", "reliability", "manual"}, "undefined"},
        {1, {"default", "opus", "pcm", "flac"}, "undefined"},
        {0, {"Stopped", "Stopping", "Starting", "Started"}, ""},
        {0, {"Xbox360", "XboxOne", "Dualshock4", "HMD", "ControllerLeft", "ControllerRight"}, ""},
        {0, {"Default", "Logitech", "Nintendo", "Valve", "Sony", "Microsoft", "Google"}, ""},
        {0, {"undefined", "plugging", "plugged", "unplugging", "replugging"}, ""},
        {0,
         {"ErrorNone", "UnhandledControllerType", "WrongClient", "InvalidControllerId", "BusNotFound", "NoFreeSlot",
          "InvalidTarget", "RemovalFailed", "AlreadyConnected", "TargetUninitialized", "TargetNotPluggedIn",
          "BusVersionMismatch", "BusAccessFailed", "CallbackAlreadyRegistered", "CallbackNotFound",
          "BusAlreadyConnected", "BusInvalidHandle", "XusbUserIndexOutOfRange", "InvalidParameter", "NotSupported"},
         ""},
        {0, {"RemoteToLocal", "LocalToRemote", "Undefined"}, ""},
        {0,
         {"succeed", "inProgress", "cancelled", "notEnoughSpace", "invalidPath", "destinationPathConflict",
          "permissionDenied", "localReadingError", "remoteReadingError", "failedToPrepareTransfer", "unknownError"},
         "???"},
        {0, {"Connect", "Read"}, ""},
        {0,
         {"ErrorNone", "HostUnreachable", "Timeout", "ConnectionReset", "EndOfFile", "ConnectionAborted", "Internal",
          "Undefined"},
         ""},
        {0, {"OK", "GameRunning", "OobeRunning", "Unknown"}, "Undefined"},
        {0, {"aboutToClose"}, "ending"},
        {0, {"shutdown"}, "unknown"},
        {1, {"default", "Drm", "OpenGL", "VaX11", "AvFoundation", "D3D11", "MediaCodec"}, "undefined"},
        {0, {"Undefined", "Default", "MediaCodec", "MediaCodecUntunneled", "Mpp", "Vaapi", "AvFoundation", "Dxva2",
             "FFmpeg"}, ""},
        {1,
         {"default", "DirectX", "DXVA2", "Metal", "MetalSoft", "MetalFFmpeg", "AvFoundation", "MediaCodec", "OpenGL",
          "OpenGLES", "GLX", "VaX11", "VaEGL", "Drm", "AvDrmEGL"},
         "undefined"},
        {0, {"Undefined", "Default", "Software", "CUDA", "DXVA2", "AvFoundation", "MediaCodec", "Vaapi", "Mpp", "VDPAU",
             "Raspi"}, ""},
        {0, {"supported", "unsupported", "unknown"}, "???"},
        {0, {"legacy", "openstack", "Unknown"}, "???"},
    }};
    return kTables[static_cast<std::size_t>(table)];
}

}  // namespace

std::string_view OverlayName(OverlayNameTable table, int64_t value) {
    const Table& entry = Lookup(table);
    // Example: VideoChroma has first 1. Value 2 gives offset 1, which is "420". Value 0 gives
    // offset -1, and value 9 lies past the three names; both return the fallback "undefined".
    const int64_t offset = value - entry.first;
    if (offset < 0 || offset >= static_cast<int64_t>(entry.names.size())) {
        // Many tables have an empty fallback, so an unknown value there yields an empty text.
        return entry.fallback;
    }
    return *(entry.names.begin() + offset);
}

std::vector<std::string> CapabilityNames(const bool (&flags)[6]) {
    static constexpr std::array<std::string_view, 6> kNames = {
        "display_management", "gamepads", "fit_to_screen", "network_notifications", "dynamic_bitrate", "multiscreen"};
    std::vector<std::string> names;
    // Example: flags {true, false, false, false, false, true} give "display_management" and
    // "multiscreen", followed by the two fixed names below.
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (flags[i]) {
            names.emplace_back(kNames[i]);
        }
    }
    // These two names are always appended after the flagged ones, whatever the flags are.
    names.emplace_back("streaming_profile");
    names.emplace_back("audio_out_codec");
    return names;
}

std::vector<std::string> AuthorizationNames(bool inputMonitoringMissing) {
    if (inputMonitoringMissing) {
        return {"inputs"};
    }
    return {};
}

}  // namespace QOZ
