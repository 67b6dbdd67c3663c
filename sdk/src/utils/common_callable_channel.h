#pragma once

#include "core/callable_channel.h"

namespace KestroUSB {

// The daemon's call queue: a CallableChannel that logs its state changes.
// Started and stopped by the engine that holds it; calls from any thread.
class CommonCallableChannel : public CallableChannel {
  public:
    void onChannelStateChanged(State oldState, State newState) override;
};

}  // namespace KestroUSB
