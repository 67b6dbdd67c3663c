// Small values the application's notifications carry, beside the topology
// and global-state records. Plain copyable values: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace QOZ {

// The mouse mode asked for or in force: 0 none, 1 locked, 2 unlocked.
enum class MouseUserState : int32_t { None = 0, Locked = 1, Unlocked = 2 };

// What the session offers the user; the overlay names each true flag.
struct Capabilities {
    bool displayManagement = false;
    bool gamepads = false;
    bool fitToScreen = false;
    bool networkNotifications = false;
    bool dynamicBitrate = false;
    bool multiscreen = false;

    bool operator==(const Capabilities&) const = default;
};

// Permissions of the operating system that a request needed and lacked.
struct SystemAuthorizations {
    bool inputMonitoring = false;
};

enum class UserAction : int32_t { ToggleOverlay = 0, ShowLocalDevices = 1, ToggleStatsOverlay = 2 };

// Where a video problem was detected.
enum class KestroSource : int32_t { ClientDecoder = 0, Streamer = 1 };

// "clientDecoder", "streamer"; empty for any other value.
inline std::string_view KestroSourceName(KestroSource source) {
    switch (source) {
        case KestroSource::ClientDecoder:
            return "clientDecoder";
        case KestroSource::Streamer:
            return "streamer";
    }
    return {};
}

// One game pad as the notifications describe it.
struct GamepadData {
    int32_t localIndex = 255;
    std::string name;
    uint32_t controllerType = 0;  // 0 Xbox 360, 1 Xbox One, 2 DualShock 4, 3 HMD, 4/5 VR controllers
    uint32_t vendor = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t remoteIndex = 255;
    int32_t state = 0;  // 0 undefined, 1 plugging, 2 plugged, 3 unplugging, 4 replugging
};

// The figures of the debug view.
struct DebugInfo {
    std::string rendererType;
    uint32_t rendererFps = 0;
    uint64_t rendererDuration = 0;
    std::string decoderType;
    uint32_t decoderFps = 0;
    uint64_t decoderDuration = 0;
    std::string painterType;
    uint64_t viewportWidth = 0;
    uint64_t viewportHeight = 0;
    uint32_t ping = 0;
    uint32_t packetLoss = 0;
    uint64_t resolutionWidth = 0;
    uint64_t resolutionHeight = 0;
};

}  // namespace QOZ
