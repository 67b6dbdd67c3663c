// What the control channel tells its owner about itself and about the
// streamer's announcements.
#pragma once

#include <cstdint>

enum class ControlNotification : std::int32_t {
    Connected = 1,            // connected and TLS established
    CaptureShuttingDown = 2,  // the streamer's capture component stops
    ReconnectStreaming = 4,   // the streamer asks for the streams again
    WindowsShuttingDown = 5,  // the VM reboots or shuts down
    VRAbandoned = 6,
    TlsError = 7,       // TLS failed, the streamer's certificate included
    TlsHandshakeDone = 8,
    ReceiveError = 9,   // connection lost, broken stream, or the streamer stopped answering pings
    ConnectionFailed = 11,
    SendFailed = 12,
    Stopped = 13,
};
