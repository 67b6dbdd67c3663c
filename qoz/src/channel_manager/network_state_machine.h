// The state holder every channel manager derives from: checks each requested
// transition against the table of network_state.h and logs refused ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "channel_manager/network_state.h"

// Every operation may run on any thread: the session client requests
// transitions from its thread while the channel reports its start and end
// from its engine thread. The state is one atomic byte and each transition is
// a compare-and-exchange, so two racing requests can never both succeed from
// the same state.
class NetworkStateMachine {
  public:
    // Id 0, empty name, Stopped.
    NetworkStateMachine();
    // `id` is the owning session client's number, shown first in every log line.
    NetworkStateMachine(std::string name, std::int32_t id);
    virtual ~NetworkStateMachine();

    NetworkStateMachine(const NetworkStateMachine&) = delete;
    NetworkStateMachine& operator=(const NetworkStateMachine&) = delete;

    // True when the table allows the move from the current state and the state
    // changed; otherwise logs "Client {} : ({}) invalid transition state ->
    // notifying state is {} but was {}" and leaves the state alone.
    virtual bool Notify(const NetworkState& newState);
    // True when the current state is `expected`. With `log` set, a mismatch is
    // logged as a warning (naming `caller` when it is not empty).
    virtual bool IsState(const NetworkState& expected, bool log, const std::string& caller) const;
    // True, with a warning "Client {} : ({}) state is already {}", when the
    // state is Stopping or Stopped; false silently otherwise.
    virtual bool IsStoppingOrStopped() const;
    // A snapshot: another thread may change the state right after.
    virtual NetworkState GetState() const;
    virtual const char* GetName() const;
    virtual std::int32_t GetId() const;

  private:
    const std::int32_t m_Id;
    const std::string m_Name;
    std::atomic<NetworkState> m_State{NetworkState::Stopped};
};
