// The kinds of request the client sends to the streamer.
#pragma once

#include <cstdint>
#include <string>

// What a task asks for; names the request in the failure event.
enum class ControlRequestKind : std::int32_t {
    Ping = 0,
    Version = 1,
    Statistics = 2,
    Authentication = 3,
    Restart = 4,
    Hid = 5,
    Flush = 6,
    RegisterSession = 7,
    UnregisterSession = 8,
    DisplayConfig = 9,
    Update = 10,
    Encryption = 11,
    UpdateSession = 12,
    InitVR = 13,
};

// "Ping", "Version", ... ; the number for any other value.
std::string ControlRequestKindName(ControlRequestKind kind);
