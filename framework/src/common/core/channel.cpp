/*
 * Implements the state helper shared by every channel part and the names of the four states.
 */
#include "core/channel.h"

// Compares the composite state before and after the change. With one part Running (1) and another
// Stopped (3) the composite is 3; moving the first to Stopping gives 15 and notifies. A part going
// from Running to Stopped while another part is Stopping leaves the composite at 15 and stays
// silent.
void Channel::setState(std::atomic<State>& partState, State next) {
    const State before = getChannelState();
    partState.exchange(next);
    const State after = getChannelState();
    if (before != after) {
        onChannelStateChanged(before, after);
    }
}

const char* ToString(Channel::State state) {
    switch (state) {
        case Channel::State::Running:
            return "Running";
        case Channel::State::Stopped:
            return "Stopped";
        case Channel::State::Starting:
            return "Starting";
        case Channel::State::Stopping:
            return "Stopping";
    }
    return "Unknown";
}
