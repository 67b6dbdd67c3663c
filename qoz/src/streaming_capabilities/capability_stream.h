// The stream kinds whose channel capabilities the engine knows, with their
// text forms for log lines. Plain values: any thread.
#pragma once

#include <cstdint>
#include <string>

enum class CapabilityStream : int32_t {
    Video = 0,
    Input = 1,
    AudioIn = 2,
    AudioOut = 3,
    Cursor = 4,
    Gamepad = 5,
    Clipboard = 6,
    FileTransfer = 7,
};

inline constexpr int32_t kCapabilityStreamCount = 8;

// "Video", "Input", ... "FileTransfer"; other values in decimal.
inline std::string CapabilityStreamToString(CapabilityStream stream) {
    switch (stream) {
        case CapabilityStream::Video:
            return "Video";
        case CapabilityStream::Input:
            return "Input";
        case CapabilityStream::AudioIn:
            return "AudioIn";
        case CapabilityStream::AudioOut:
            return "AudioOut";
        case CapabilityStream::Cursor:
            return "Cursor";
        case CapabilityStream::Gamepad:
            return "Gamepad";
        case CapabilityStream::Clipboard:
            return "Clipboard";
        case CapabilityStream::FileTransfer:
            return "FileTransfer";
    }
    return std::to_string(static_cast<int32_t>(stream));
}
