/*
 * Logs each state change of the daemon's call queue, as the integer values of the old and new
 * states.
 */
#include "utils/common_callable_channel.h"

#include "logger/logger.h"

namespace KestroUSB {

void CommonCallableChannel::onChannelStateChanged(State oldState, State newState) {
    KLOG_INFO("State changed from {} to {}", static_cast<int>(oldState), static_cast<int>(newState));
}

}  // namespace KestroUSB
