#pragma once

#include <uv.h>

#include <string>

// Thin wrappers over the libuv calls used by the callable channel and the
// child-process runner. Each wrapper allocates the handle it creates on the
// heap, turns a libuv failure into one error line ("{} error: {}") and
// releases what it allocated when it fails, so callers only test a pointer or
// a bool. Handles made here are freed by their close callback: close them with
// UvHandleClose, UvTimerClose or UvProcessClose, never with a bare uv_close.
//
// Like libuv itself, every wrapper runs on the thread that runs the loop
// concerned. A wrapper that takes a callback and fails never calls it.

// Logs the error "{} error: {}" with `operation` and the text of `code`.
void UvLogError(const char* operation, int code);

// A new initialised loop, or null (logged) when libuv refuses.
uv_loop_t* UvLoopCreate();
// uv_run in default mode; false (logged) when it returned non-zero.
bool UvRun(uv_loop_t* loop);
// Stops the loop, closes every handle still open on it (those made by these
// wrappers are freed), runs it until every close callback and pending request
// has finished, closes it and frees it. Does nothing for null. A loop that
// libuv still reports busy after that is logged and deliberately not freed,
// because handles or requests still point into it.
void UvLoopDestroy(uv_loop_t* loop);

// Closes a handle made by these wrappers and frees it in the close callback.
void UvHandleClose(uv_handle_t* handle);

// A new pipe (no IPC), or null (logged).
uv_pipe_t* UvPipeCreate(uv_loop_t* loop);
// uv_read_start; false (logged) on failure.
bool UvReadStart(uv_stream_t* stream, uv_alloc_cb allocCb, uv_read_cb readCb);

// A new timer, or null (logged).
uv_timer_t* UvTimerCreate(uv_loop_t* loop);
// uv_timer_start. On failure (logged) the timer is closed and freed: the
// caller must not use it after a false result.
bool UvTimerStart(uv_timer_t* timer, uv_timer_cb callback, uint64_t timeoutMs, uint64_t repeatMs);
// Stops the timer when it is active.
void UvTimerStop(uv_timer_t* timer);
// Unless already closing: clears the data pointer, closes and frees the timer.
void UvTimerClose(uv_timer_t* timer);

// Spawns a process; a new process handle, or null (logged).
uv_process_t* UvSpawn(uv_loop_t* loop, const uv_process_options_t* options);
// Closes a process handle made by UvSpawn and frees it.
void UvProcessClose(uv_process_t* process);
// Sends `signal` to the process; false (logged) on failure.
bool UvProcessKill(uv_process_t* process, int signal);

// "UV_TCP", "UV_TIMER", ...: the enumerator name of a handle type, or its
// number when it lies outside the enumeration.
std::string UvHandleTypeName(uv_handle_type type);
