#pragma once

#include <chrono>

// Sends what the protobuf library itself reports (invalid UTF-8 in a string
// field, for one) to our logger instead of standard error, at most one line
// per interval; the rest are counted and the count shown on the next line.
// Idempotent and thread-safe: the codec calls it before its first use.
inline constexpr std::chrono::milliseconds kProtobufLogInterval{1000};
void RouteProtobufLogs();
