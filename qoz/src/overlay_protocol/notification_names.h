// The texts under which the page receives the application's enumerations,
// and the capability and authorization name lists. Each table gives the
// name of a value, or its fallback text for any value outside the table.
// Constant tables: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QOZ {

enum class OverlayNameTable : uint8_t {
    MouseUserState,
    MouseControl,
    UserAction,
    VideoCodec,
    VideoChroma,
    NetworkState,
    StreamingProfile,
    AudioCodec,
    AudioDeviceState,
    GamepadControllerType,
    GamepadVendor,
    GamepadState,
    GamepadError,
    FileTransferDirection,
    FileTransferStatus,
    NetworkErrorType,
    NetworkError,
    DisplayConfigStatus,
    SessionNotificationType,
    PopupKind,
    PipelineRenderer,
    PipelineDecoder,
    PipelinePainter,
    PipelineDecodingMode,
    HostBattery,
    VmProvider,
};

std::string_view OverlayName(OverlayNameTable table, int64_t value);

// The six capability flags in order: display management, gamepads, fit to
// screen, network notifications, dynamic bitrate, multiscreen.
std::vector<std::string> CapabilityNames(const bool (&flags)[6]);
// "inputs" when input monitoring is missing.
std::vector<std::string> AuthorizationNames(bool inputMonitoringMissing);

// A 64-bit identifier as the page receives it: its decimal text.
inline std::string IdText(uint64_t id) { return std::to_string(id); }
// A byte count as the page receives it: whole kilobytes.
inline uint64_t KiloBytes(uint64_t bytes) { return bytes / 1000; }
// 1, 2, 3 -> 90, 180, 270 degrees; anything else 0.
inline int32_t OrientationDegrees(int32_t rotation) { return rotation >= 1 && rotation <= 3 ? rotation * 90 : 0; }

}  // namespace QOZ
