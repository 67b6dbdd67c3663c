// The engine's audio codec, for sound from the VM and for the microphone.
#pragma once

#include <cstdint>

enum class AudioCodecEnum : int32_t {
    Undefined = 0,
    Default = 1,
    Opus = 2,
    Pcm = 3,
    Flac = 4,
};
