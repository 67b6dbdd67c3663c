// From the engine's error code at the end to the number the launcher reads.
// Plain functions: any thread.
#pragma once

#include <cstdint>

namespace QOZ {

// The exit code the launcher is told ("finish") and the observers receive:
// 0 for a user's quit, small numbers for start-up failures, 100-126 for VM
// proxy failures, 200-208 control channel, 300-304 video, 500-510 session,
// 600-643 start-up time-outs, 700-702 unreachable servers, 800 channel
// manager; 4 for every code without a row.
int32_t ErrorCodeToExitCode(int32_t errorCode);

// The process status for an exit code: a process status has 8 bits, so the
// codes above 255 are folded by family (300-304 -> 30, 500-510 -> 50,
// 600-643 -> 60, 700-702 -> 70, 800 -> 80) instead of wrapping, where a
// control-channel time-out (617) would read as a blue screen (105). 0-255
// pass unchanged; anything else gives 4.
int32_t ExitCodeToProcessStatus(int32_t exitCode);

}  // namespace QOZ
