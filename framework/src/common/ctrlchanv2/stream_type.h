// The engine's media-kind bit. The control messages carry the values and the
// engine's channel managers are named after them; the framework must not reach
// up into the engine, so values and names live here.
#pragma once

#include <cstdint>
#include <string>

enum class StreamType : int32_t {
    UNDEFINED = 0,
    VIDEO = 1,
    AUDIO = 2,  // sound from the VM
    INPUT = 4,
    CURSOR = 8,
    MICRO = 16,  // microphone sound to the VM
    CONTROLLER = 32,
    CLIPBOARD = 64,
    FILETRANSFER = 128,
    MAX_VALUE = 129,
};

// "UNDEFINED", "VIDEO", "AUDIO", "INPUT", "CURSOR", "MICRO", "CONTROLLER",
// "CLIPBOARD", "FILETRANSFER", "MAX_VALUE"; empty for any other value (a
// combination of bits included). Any thread.
std::string StreamTypeToString(StreamType type);
