// Runs external programs as child processes with their standard output and
// error captured, an optional time-out and a way to stop them. Every run is
// served by the one process-wide UvProcessManager and its "UvProcessMgr"
// thread. Programs run from an argument vector, never through a shell.
//
// Any thread may call these functions, except a done or chunk callback (they
// run on the manager thread, which a blocking call would stall).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace KestroUtils {

namespace Program {

struct Result {
    int32_t exitStatus = -1;  // -1: refused or not started; 1: abandoned after a hard kill
    int32_t termSignal = 0;   // the signal that ended the child, 0 otherwise
    bool timedOut = false;
    std::string out;  // standard output, when no stdout chunk callback was given
    std::string err;  // standard error, when no stderr chunk callback was given
};

using DoneCallback = std::function<void(const Result&)>;
// Sees bytes that are valid only during the call, in the order they came.
using ChunkCallback = std::function<void(std::string_view)>;
using RunId = int64_t;

}  // namespace Program

// False (logged) for an empty command line or an empty program name.
bool CheckConsistency(const std::vector<std::string>& commandLine);

// Blocks until the child has ended and its output has been read. `timeoutMs`
// below 1 means no time-out.
Program::Result RunProgram(std::vector<std::string> commandLine, int64_t timeoutMs = 0,
                           Program::ChunkCallback onStdout = {}, Program::ChunkCallback onStderr = {});

// Returns the run id at once (-1 when refused); `onDone` gets the result on
// the manager thread.
Program::RunId RunProgramAsync(std::vector<std::string> commandLine, Program::DoneCallback onDone,
                               int64_t timeoutMs = 0, Program::ChunkCallback onStdout = {},
                               Program::ChunkCallback onStderr = {});

// Stops a run: a pending run is dropped, a running one gets SIGTERM, then
// SIGKILL when it outlives the grace period. Waits up to `waitMs` for its end.
void KillProgram(Program::RunId id, int32_t waitMs);

// Drops every pending run and stops every running one, waiting for each.
void CancelAllPrograms();

}  // namespace KestroUtils
