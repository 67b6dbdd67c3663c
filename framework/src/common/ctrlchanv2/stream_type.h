// The engine's media-kind bit. The engine's channel managers own its names;
// the control messages only need the values, and the framework must not reach
// up into the engine for them, so the values live here.
#pragma once

#include <cstdint>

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
