/*
 * Gives each NetworkState its log name; a byte that matches none of the four cases leaves the
 * switch and yields "Unknown".
 */
#include "channel_manager/network_state.h"

std::string_view NetworkStateToString(NetworkState state) {
    switch (state) {
        case NetworkState::Stopped:
            return "Stopped";
        case NetworkState::Starting:
            return "Starting";
        case NetworkState::Started:
            return "Started";
        case NetworkState::Stopping:
            return "Stopping";
    }
    return "Unknown";
}
