/*
 * Names capture states for logs and applies state changes to a device, logging only those that
 * change the stored value.
 */
#include "audio/src/audio_device.h"

#include "logger/logger.h"

std::string AudioDevice::StateName(State state) {
    switch (state) {
        case State::Stopped:
            return "Stopped";
        case State::Stopping:
            return "Stopping";
        case State::Starting:
            return "Starting";
        case State::Started:
            return "Started";
    }
    // Values outside the four known states print as their number, so State(7) gives "7".
    return std::to_string(static_cast<std::uint32_t>(state));
}

void AudioDevice::updateState(State state) {
    if (m_State.load() == state) {
        return;
    }
    const State old = m_State.exchange(state);
    KLOG_INFO("state changed from {} to {}", StateName(old), StateName(state));
}
