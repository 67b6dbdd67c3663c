#include "utils/src/state_machine/state_machine.h"

#include <unordered_map>

#include "logger/logger.h"

namespace KestroUtils {

namespace {

// Names are registered while machines are built, but machines may be built on
// different threads while others already run, so the table has its own lock.
struct SignalNameTable {
    std::shared_mutex mutex;
    std::unordered_map<std::uint64_t, std::string> names;
};

SignalNameTable& Names() {
    static SignalNameTable table;
    return table;
}

// The name used by a transition; an id seen for the first time gets an empty name.
std::string NameForTransition(std::uint64_t signal) {
    auto& table = Names();
    {
        std::shared_lock lock(table.mutex);
        const auto it = table.names.find(signal);
        if (it != table.names.end()) {
            return it->second;
        }
    }
    std::unique_lock lock(table.mutex);
    return table.names.try_emplace(signal).first->second;
}

}  // namespace

TransitionAction PassThroughAction() {
    return [](std::uint64_t, const std::shared_ptr<SignalData>& data) -> std::shared_ptr<StateData> {
        return data;
    };
}

void State::addTransition(std::uint64_t signal, const std::shared_ptr<State>& target,
                          TransitionAction action) {
    transitions.push_back(std::make_shared<Transition>(Transition{signal, target, std::move(action)}));
}

StateMachine::StateMachine(std::string machineName)
    : startSignal(HashString("Start")),
      resetSignal(HashString("Reset")),
      name(std::move(machineName)),
      dumper(name) {
    RegisterSignalName(startSignal, "Start");
    RegisterSignalName(resetSignal, "Reset");
}

StateMachine::~StateMachine() {
    std::lock_guard transitionLock(transitionMutex);
    std::lock_guard queueLock(queueMutex);
    std::unique_lock stateLock(stateMutex);
    dumper.done();
}

void StateMachine::RegisterSignalName(std::uint64_t signal, const std::string& signalName) {
    auto& table = Names();
    std::unique_lock lock(table.mutex);
    table.names[signal] = signalName;
}

std::string StateMachine::signalToString(std::uint64_t signal) {
    auto& table = Names();
    std::shared_lock lock(table.mutex);
    const auto it = table.names.find(signal);
    return "\"" + (it != table.names.end() ? it->second : std::to_string(signal)) + "\"";
}

std::shared_ptr<State> StateMachine::CreateState(const std::string& stateName) {
    auto state = std::make_shared<State>(State::CreateKey{}, stateName);
    states.push_back(state);
    return state;
}

void StateMachine::setInitialState(const std::shared_ptr<State>& state) {
    initialState = state;
}

void StateMachine::addTransition(std::uint64_t signal, const std::shared_ptr<State>& target) {
    interruptTransitions.try_emplace(signal, target);
}

std::shared_ptr<State> StateMachine::getCurrentState() {
    std::shared_lock lock(stateMutex);
    return currentState;
}

void StateMachine::start() {
    if (running.load()) {
        KLOG_ERROR("Cannot start an already started state machine");
        return;
    }
    if (!initialState) {
        // Without a state to be in, no signal could ever be resolved.
        KLOG_ERROR("Cannot start state machine {} without an initial state", name);
        return;
    }
    KLOG_INFO("Starting state machine {}", name);
    running.exchange(true);
    std::lock_guard transitionLock(transitionMutex);
    executeTransition(startSignal, initialState, nullptr, nullptr);
}

void StateMachine::reset() {
    KLOG_INFO("Resetting state machine {}", name);
    {
        std::shared_lock lock(stateMutex);
        if (!currentState || currentState == initialState) {
            return;
        }
        if (currentState->onSignal) {
            currentState->onSignal(resetSignal);
        }
    }
    executeTransition(resetSignal, initialState, nullptr, nullptr);
}

void StateMachine::executeTransition(std::uint64_t signal, const std::shared_ptr<State>& target,
                                     const std::shared_ptr<SignalData>& data,
                                     const TransitionAction& action) {
    std::shared_ptr<State> previous;
    {
        std::unique_lock lock(stateMutex);
        dumper.recordTransition(NameForTransition(signal), currentState, target);
        previous = currentState;
        currentState = target;
    }
    if (previous && previous->onExit) {
        previous->onExit(signal, previous->data);
    }
    std::shared_ptr<StateData> result = action ? action(signal, data) : nullptr;
    if (previous) {
        previous->data.reset();
    }
    target->data = std::move(result);
    if (target->onEnter) {
        target->onEnter(signal, target->data);
    }
}

void StateMachine::onSignalCalled(std::uint64_t signal, const std::shared_ptr<SignalData>& data) {
    // Queued signals taken over by this thread are handled in a loop rather
    // than by recursion, so a long queue cannot exhaust the stack.
    auto next = processSignal(signal, data);
    while (next) {
        const Deferred entry = std::move(*next);
        next = processSignal(entry.first, entry.second);
    }
}

StateMachine::Resolution StateMachine::resolve(const std::shared_ptr<State>& current,
                                               std::uint64_t signal) const {
    Resolution resolution;
    if (!current) {
        // Only in the instant before start has entered the initial state.
        return resolution;
    }
    for (const auto& transition : current->transitions) {
        if (transition->signal == signal) {
            // An expired target ignores the signal; the machine-level table is
            // not consulted then.
            resolution.target = transition->target.lock();
            resolution.action = transition->action;
            return resolution;
        }
    }
    const auto it = interruptTransitions.find(signal);
    if (it != interruptTransitions.end()) {
        resolution.target = it->second;
        resolution.interruption = true;
    }
    return resolution;
}

std::optional<StateMachine::Deferred> StateMachine::processSignal(std::uint64_t signal,
                                                                  const std::shared_ptr<SignalData>& data) {
    if (!running.load()) {
        KLOG_WARN("Signal called on a not running state machine");
        return std::nullopt;
    }

    Resolution resolution;
    std::shared_ptr<State> resolvedFrom;
    {
        std::shared_lock lock(stateMutex);
        resolvedFrom = currentState;
        resolution = resolve(resolvedFrom, signal);
        if (!resolution.target) {
            return std::nullopt;
        }
        KLOG_INFO("State machine {} received{}signal {} from {} to {}", name,
                  resolution.interruption ? " interruption " : " ", signalToString(signal),
                  resolvedFrom->name, resolution.target->name);
        if (resolvedFrom->onSignal) {
            resolvedFrom->onSignal(signal);
        }
    }

    std::unique_lock queueLock(queueMutex);
    std::unique_lock transitionLock(transitionMutex, std::defer_lock);
    if (resolution.interruption) {
        // An interruption drops what is queued and must not overlap a transition
        // running on another thread: wait for it (the queue lock is released
        // meanwhile to keep the lock order), then drop what was queued since.
        deferredSignals.clear();
        queueLock.unlock();
        transitionLock.lock();
        queueLock.lock();
        deferredSignals.clear();
    } else if (!transitionLock.try_lock()) {
        KLOG_INFO("State machine {} queued signal {}", name, signalToString(signal));
        deferredSignals.emplace_back(signal, data);
        return std::nullopt;
    }

    // Another thread may have completed a transition between the resolution
    // and taking the transition lock: the signal then applies to the state that
    // is current now, not to the one it was resolved against.
    std::string fromName;
    {
        std::shared_lock stateLock(stateMutex);
        if (currentState != resolvedFrom) {
            resolution = resolve(currentState, signal);
        }
        fromName = currentState->name;
    }
    if (resolution.target) {
        KLOG_INFO("State machine {} transition{}from {} to {}", name,
                  resolution.interruption ? " on interrupt " : " ", fromName, resolution.target->name);
        queueLock.unlock();
        executeTransition(signal, resolution.target, data,
                          resolution.interruption ? PassThroughAction() : resolution.action);
        queueLock.lock();
    }

    std::optional<Deferred> next;
    if (!deferredSignals.empty()) {
        next = std::move(deferredSignals.front());
        deferredSignals.pop_front();
        KLOG_INFO("State machine {} process differed signal {}", name, signalToString(next->first));
    }
    // Released while the queue is still held: a signal queued by another thread
    // after this check would otherwise wait for the next signal to be noticed.
    transitionLock.unlock();
    queueLock.unlock();
    return next;
}

}  // namespace KestroUtils
