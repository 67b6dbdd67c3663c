#pragma once

#include <string>

#include "core/base_engine.h"

// An engine whose thread raises its own scheduling priority before it starts
// any channel, for media channels that need low latency.
class HighPriorityEngine : public BaseEngine {
  public:
    explicit HighPriorityEngine(std::string name) : BaseEngine(std::move(name)) {}
    // Stops the thread while this class's hooks are still in place.
    ~HighPriorityEngine() override { stop(); }

  protected:
    // Engine thread.
    void onThreadStart() override;
    // Engine thread.
    void onThreadStop() override;
};
