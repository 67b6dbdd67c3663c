#pragma once

#include <cstdint>

// How a KTFP or KUFP channel opens its stream and keeps it alive. The records
// in use live with the media channels (video, cursor, audio output).
struct ConnectConfig {
    // Identifies the stream kind to the streamer; see the connect message.
    std::uint32_t connectId = 0;
    // Only the low byte goes on the wire, once per ping period.
    std::uint32_t pingByte = 0;
    // Period of the ping timer, milliseconds.
    std::uint32_t pingPeriodMs = 0;
};
