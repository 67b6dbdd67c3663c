// Why the application ends; reported to the launcher and the observers.
// Plain value: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace QOZ {

enum class QuitReason : int32_t {
    ClientStopped = 0,
    Zuz = 1,
    Overlay = 2,
    PowerButton = 3,
    RendererStateTimeout = 4,
    Shortcut = 5,
    Shutdown = 6,
    WindowClosed = 7,
    Touchbar = 8,
    Unknown = 9,
    Bsod = 10,
    RendererFatalError = 11,
    RenderingNotSupported = 12,
    DecodingNotSupported = 13,
};

// The word logged and sent for a reason; "unknown" for any value outside 0-13.
inline std::string_view QuitReasonName(QuitReason reason) {
    static constexpr std::array<std::string_view, 14> kNames = {
        "client_stopped", "zuz",      "overlay", "power_button", "renderer_state_timeout",
        "shortcut",       "shutdown", "window_closed", "touchbar", "unknown",
        "bsod",           "renderer_fatal_error", "rendering_not_supported", "decoding_not_supported",
    };
    const auto value = static_cast<int32_t>(reason);
    if (value < 0 || value >= static_cast<int32_t>(kNames.size())) {
        return "unknown";
    }
    return kNames[static_cast<std::size_t>(value)];
}

}  // namespace QOZ
