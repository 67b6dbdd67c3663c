#include "core/high_priority_engine.h"
#include "core/engine_thread_check.h"

#include "utils/thread_utils.h"

void HighPriorityEngine::onThreadStart() {
    KESTRO_ASSERT_ENGINE_THREAD();
    BaseEngine::onThreadStart();
    // The raised level of the thread utilities (real-time, capped).
    KestroUtils::SetThreadPrio(2);
}

void HighPriorityEngine::onThreadStop() {
    KESTRO_ASSERT_ENGINE_THREAD();
    BaseEngine::onThreadStop();
}
