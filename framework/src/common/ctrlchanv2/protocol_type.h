// Framing protocol of one media stream as the engine names it.
#pragma once

#include <cstdint>

enum class ProtocolType : int32_t {
    UNDEFINED = 0,
    KUFP = 1,
    SKUFP = 2,  // KUFP chunks, encrypted
    SSP = 3,
    SCP = 4,
    FLATBUFFERS = 5,
    SFTP = 6,
};
