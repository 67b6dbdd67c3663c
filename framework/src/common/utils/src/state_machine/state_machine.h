#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/hash_string.h"
#include "utils/src/state_machine/state_machine_dumper.h"

namespace KestroUtils {

// Data a state holds while it is current.
class StateData {
  public:
    virtual ~StateData() = default;
};

// Data a signal carries; it becomes the data of the state the signal leads to.
class SignalData : public StateData {};

using EnterHook = std::function<void(std::uint64_t signal, const std::shared_ptr<StateData>& data)>;
using ExitHook = std::function<void(std::uint64_t signal, const std::shared_ptr<StateData>& data)>;
using SignalHook = std::function<void(std::uint64_t signal)>;
using TransitionAction =
    std::function<std::shared_ptr<StateData>(std::uint64_t signal, const std::shared_ptr<SignalData>& data)>;

// Gives the signal's data to the target state unchanged.
TransitionAction PassThroughAction();

// One state of a StateMachine; made only by StateMachine::CreateState.
// Configuration (hooks, transitions) happens before the machine starts.
class State {
  public:
    struct Transition {
        std::uint64_t signal;
        // States own their transitions and the machine owns the states, so a
        // transition never keeps its target alive.
        std::weak_ptr<State> target;
        TransitionAction action;
    };

    virtual ~State() = default;
    virtual void setOnEnter(EnterHook hook) { onEnter = std::move(hook); }
    virtual void setOnExit(ExitHook hook) { onExit = std::move(hook); }
    // Runs under the machine's state lock: it must not signal, start or reset
    // the machine.
    virtual void setOnSignal(SignalHook hook) { onSignal = std::move(hook); }

    // The first transition added for a signal is the one used.
    void addTransition(std::uint64_t signal, const std::shared_ptr<State>& target,
                       TransitionAction action = PassThroughAction());

    const std::string& getName() const { return name; }
    // Read it from the machine's hooks and actions (the transition's thread).
    const std::shared_ptr<StateData>& getData() const { return data; }

  private:
    friend class StateMachine;
    struct CreateKey {};

  public:
    State(CreateKey, std::string name) : name(std::move(name)) {}

  private:
    std::string name;
    EnterHook onEnter;
    ExitHook onExit;
    SignalHook onSignal;
    std::vector<std::shared_ptr<Transition>> transitions;
    std::shared_ptr<StateData> data;
};

// A thread-safe, signal-driven state machine. Build it (states, hooks,
// transitions, initial state, machine-level interrupting transitions), start
// it, then call onSignalCalled from any thread. A signal that meets another
// thread's running transition is queued and processed, first in first out, by
// that thread once its transition completes. An interrupting signal drops the
// queue and runs as soon as a transition running on another thread completes.
class StateMachine {
  public:
    explicit StateMachine(std::string name);
    virtual ~StateMachine();

    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    // Process-wide id -> display name, used in log lines and the dump. Any thread.
    static void RegisterSignalName(std::uint64_t signal, const std::string& name);

    // Configuration, owner's thread, before start.
    std::shared_ptr<State> CreateState(const std::string& stateName);
    void setInitialState(const std::shared_ptr<State>& state);
    // Machine-level (interrupting) transition; the first target for an id stays.
    void addTransition(std::uint64_t signal, const std::shared_ptr<State>& target);

    // Owner's thread. Enters the initial state with the "Start" signal.
    void start();
    // Owner's thread. Goes back to the initial state with the "Reset" signal.
    void reset();
    // Any thread.
    void onSignalCalled(std::uint64_t signal, const std::shared_ptr<SignalData>& data = nullptr);

    // Any thread.
    std::shared_ptr<State> getCurrentState();
    // The registered name, or the decimal id, in double quotes. Any thread.
    static std::string signalToString(std::uint64_t signal);

    const std::string& getName() const { return name; }
    std::uint64_t getStartSignal() const { return startSignal; }
    std::uint64_t getResetSignal() const { return resetSignal; }

  private:
    using Deferred = std::pair<std::uint64_t, std::shared_ptr<SignalData>>;

    struct Resolution {
        std::shared_ptr<State> target;  // empty: the signal is ignored
        TransitionAction action;
        bool interruption = false;
    };
    // Called with stateMutex held (shared is enough).
    Resolution resolve(const std::shared_ptr<State>& current, std::uint64_t signal) const;

    // Handles one signal; returns a queued signal that this thread must handle next.
    std::optional<Deferred> processSignal(std::uint64_t signal, const std::shared_ptr<SignalData>& data);
    void executeTransition(std::uint64_t signal, const std::shared_ptr<State>& target,
                           const std::shared_ptr<SignalData>& data, const TransitionAction& action);

    const std::uint64_t startSignal;
    const std::uint64_t resetSignal;
    std::atomic<bool> running{false};
    const std::string name;
    std::shared_ptr<State> initialState;
    std::shared_ptr<State> currentState;
    std::map<std::uint64_t, std::shared_ptr<State>> interruptTransitions;
    std::deque<Deferred> deferredSignals;
    std::recursive_mutex queueMutex;
    std::recursive_mutex transitionMutex;
    std::shared_mutex stateMutex;
    StateMachineDumper dumper;
    std::vector<std::shared_ptr<State>> states;
};

}  // namespace KestroUtils
