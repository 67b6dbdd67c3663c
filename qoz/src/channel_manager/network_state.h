// The life cycle of a manager's network channel: Stopped -> Starting ->
// Started -> Stopping -> Stopped. Plain values: any thread.
#pragma once

#include <cstdint>
#include <string_view>

enum class NetworkState : std::uint8_t {
    Stopped = 0,
    Starting = 1,
    Started = 2,
    Stopping = 3,
};

// "Stopped", "Starting", "Started", "Stopping"; "Unknown" for any other byte.
std::string_view NetworkStateToString(NetworkState state);

// The transition table: true when a machine in `current` may move to `next`.
//   Starting <- Stopped
//   Started  <- Starting
//   Stopping <- Starting, Started
//   Stopped  <- Stopping
// A move to the state the machine is already in is never allowed.
constexpr bool IsNetworkTransitionAllowed(NetworkState current, NetworkState next) {
    switch (next) {
        case NetworkState::Starting:
            return current == NetworkState::Stopped;
        case NetworkState::Started:
            return current == NetworkState::Starting;
        case NetworkState::Stopping:
            return current == NetworkState::Starting || current == NetworkState::Started;
        case NetworkState::Stopped:
            return current == NetworkState::Stopping;
    }
    return false;
}
