#include "core/high_priority_engine.h"

#include "utils/thread_utils.h"

void HighPriorityEngine::onThreadStart() {
    BaseEngine::onThreadStart();
    // The raised level of the thread utilities (real-time, capped).
    KestroUtils::SetThreadPrio(2);
}

void HighPriorityEngine::onThreadStop() {
    BaseEngine::onThreadStop();
}
