#pragma once

// The check behind "Engine thread" in a header: a method documented to run on
// its engine's thread calls KESTRO_ASSERT_ENGINE_THREAD() first. In builds with
// KESTRO_THREAD_CHECKS (the sanitizer and ThreadSanitizer builds, so CI) a call
// from any other thread is reported on standard error and aborts the program;
// elsewhere the check costs one call that does nothing.
//
// A thread counts as an engine thread while a BaseEngine runs on it, or while
// an EngineThreadScope lives on it (a test or tool that drives a libuv loop by
// hand on its own thread).

class BaseEngine;

namespace EngineThreadCheck {

// Any thread: the engine running on the calling thread, or nullptr.
const BaseEngine* CurrentEngine();
// Any thread: whether the calling thread is an engine's or inside a scope.
bool OnEngineThread();
// Any thread: whether this build checks (KESTRO_THREAD_CHECKS).
bool Armed();
// Any thread: reports and aborts unless OnEngineThread() (checked builds).
void Check(const char* function, const char* file, int line);

// Engine thread (of `engine`): marks the calling thread as running `engine`
// until the matching Leave. Called by BaseEngine around its loop.
void Enter(const BaseEngine* engine);
void Leave();

// Marks the calling thread as driving a loop by hand for the scope's lifetime.
class EngineThreadScope {
  public:
    EngineThreadScope();
    ~EngineThreadScope();
    EngineThreadScope(const EngineThreadScope&) = delete;
    EngineThreadScope& operator=(const EngineThreadScope&) = delete;

  private:
    int m_Previous;
};

}  // namespace EngineThreadCheck

#define KESTRO_ASSERT_ENGINE_THREAD() ::EngineThreadCheck::Check(__func__, __FILE__, __LINE__)
