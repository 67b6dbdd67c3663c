/*
 * Implements NetworkStateMachine's checked transitions and logged state queries over one atomic
 * state byte. Notify is the only method that writes the state; the others only read it. Every
 * warning starts with the client id and the manager name.
 */
#include "channel_manager/network_state_machine.h"

#include <utility>

#include "logger/logger.h"

NetworkStateMachine::NetworkStateMachine() : m_Id(0) {}

NetworkStateMachine::NetworkStateMachine(std::string name, std::int32_t id)
    : m_Id(id), m_Name(std::move(name)) {}

NetworkStateMachine::~NetworkStateMachine() = default;

bool NetworkStateMachine::Notify(const NetworkState& newState) {
    const NetworkState next = newState;
    NetworkState current = m_State.load(std::memory_order_acquire);
    // Check and store as one step: when another thread changes the state in
    // between, the exchange fails, `current` is refreshed and the table is
    // consulted again for the state actually found.
    do {
        // Example: two threads both find Stopped and ask for Starting. One exchange succeeds; the
        // other reloads Starting, the table refuses Starting -> Starting, and that thread logs and
        // returns false.
        if (!IsNetworkTransitionAllowed(current, next)) {
            KLOG_WARN("Client {} : ({}) invalid transition state -> notifying state is {} but was {}", m_Id,
                      m_Name, NetworkStateToString(next), NetworkStateToString(current));
            return false;
        }
    } while (
        !m_State.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire));
    // Reached only after the exchange stored `next`. The acq_rel order makes the caller's earlier
    // writes visible to any thread that then reads this state with acquire.
    return true;
}

bool NetworkStateMachine::IsState(const NetworkState& expected, bool log, const std::string& caller) const {
    const NetworkState current = m_State.load(std::memory_order_acquire);
    // A match never logs, and a mismatch with `log` false doesn't either; only a mismatch with
    // logging wanted goes on to a warning.
    if (current == expected || !log) {
        return current == expected;
    }
    if (!caller.empty()) {
        KLOG_WARN("Client {} : ({} from {}) current state {} != {}", m_Id, m_Name, caller,
                  NetworkStateToString(current), NetworkStateToString(expected));
    } else {
        KLOG_WARN("Client {} : ({}) current state {} != {}", m_Id, m_Name, NetworkStateToString(current),
                  NetworkStateToString(expected));
    }
    return false;
}

bool NetworkStateMachine::IsStoppingOrStopped() const {
    const NetworkState current = m_State.load(std::memory_order_acquire);
    if (current == NetworkState::Stopped || current == NetworkState::Stopping) {
        KLOG_WARN("Client {} : ({}) state is already {}", m_Id, m_Name, NetworkStateToString(current));
        return true;
    }
    return false;
}

NetworkState NetworkStateMachine::GetState() const {
    return m_State.load(std::memory_order_acquire);
}

// The pointer stays valid as long as the machine does, since the name is const and never
// reassigned.
const char* NetworkStateMachine::GetName() const {
    return m_Name.c_str();
}

std::int32_t NetworkStateMachine::GetId() const {
    return m_Id;
}
