/*
 * Keeps the per-thread markers behind the engine-thread check: a pointer set by Enter and cleared
 * by Leave, and a count of live EngineThreadScope objects.
 */
#include "core/engine_thread_check.h"

#include <cstdio>
#include <cstdlib>

namespace EngineThreadCheck {
namespace {

thread_local const BaseEngine* t_Engine = nullptr;
thread_local int t_Scopes = 0;

}  // namespace

const BaseEngine* CurrentEngine() {
    return t_Engine;
}

bool OnEngineThread() {
    return t_Engine != nullptr || t_Scopes > 0;
}

bool Armed() {
#if defined(KESTRO_THREAD_CHECKS)
    return true;
#else
    return false;
#endif
}

void Check(const char* function, const char* file, int line) {
#if defined(KESTRO_THREAD_CHECKS)
    if (!OnEngineThread()) {
        std::fprintf(stderr, "%s:%d: %s runs on the engine thread only, but was called from another thread\n",
                     file, line, function);
        std::abort();
    }
#else
    (void)function;
    (void)file;
    (void)line;
#endif
}

void Enter(const BaseEngine* engine) {
    t_Engine = engine;
}

// Leave clears the marker outright rather than restoring an earlier engine, so Enter calls do not
// nest.
void Leave() {
    t_Engine = nullptr;
}

// Each scope restores the count it found, so nested scopes unwind in order and the thread stays
// marked until the outermost one ends.
EngineThreadScope::EngineThreadScope() : m_Previous(t_Scopes) {
    ++t_Scopes;
}

EngineThreadScope::~EngineThreadScope() {
    t_Scopes = m_Previous;
}

}  // namespace EngineThreadCheck
