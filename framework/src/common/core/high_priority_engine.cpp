#include "core/high_priority_engine.h"

#include "core/engine_thread.h"

void HighPriorityEngine::onThreadStart() {
    BaseEngine::onThreadStart();
    RaiseEngineThreadPriority();
}

void HighPriorityEngine::onThreadStop() { BaseEngine::onThreadStop(); }
