#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

struct uv_loop_s;

// The common base of every channel. A concrete channel is assembled from
// several parts (a transport, CallableChannel, CancelableChannel, ...), each
// deriving virtually from Channel, so the complete object has exactly one
// Channel and every call through it reaches the most derived override.
//
// Channels are always owned through std::shared_ptr: engines store them that
// way and parts take shared pointers to themselves from the weak self pointer.
class Channel : public std::enable_shared_from_this<Channel> {
  public:
    // Each value contains the bits of the values before it, so the OR of the
    // parts' states is Running only when every part runs, and otherwise the
    // part furthest from Running wins.
    enum class State : std::int8_t {
        Running = 1,
        Stopped = 3,
        Starting = 7,
        Stopping = 15,
    };

    virtual ~Channel() = default;

    // Engine thread, for a channel whose state is Stopped. Initialises the
    // part's handles on `loop` and moves it through Starting to Running;
    // returns false (and leaves the part Stopped) when that failed.
    virtual bool start(uv_loop_s* loop) = 0;
    // Engine thread. Closes the part's handles and moves it through Stopping
    // to Stopped; a part already stopping or stopped only logs.
    virtual bool stop() = 0;
    // Any thread: whether the channel is serving.
    virtual bool isRunning() = 0;
    // Any thread: the OR of the states of every part of the complete channel.
    virtual State getChannelState() = 0;
    // Thread that changed the state (normally the engine thread): the
    // composite state changed from `oldState` to `newState`.
    virtual void onChannelStateChanged(State oldState, State newState) = 0;
    // Owner's thread, before it removes the channel: lets the channel finish
    // outstanding work within `budgetUs` microseconds; returns what is left of
    // the budget. The default does nothing and returns the budget unchanged.
    virtual std::int64_t teardown(const std::int64_t& budgetUs) { return budgetUs; }

  protected:
    Channel() = default;

    // Stores `next` in a part's own state byte and notifies the complete
    // channel when the composite state changed because of it. Parts call this
    // for every change of their own state.
    void setState(std::atomic<State>& partState, State next);
};

// The composite of two part states.
constexpr Channel::State operator|(Channel::State a, Channel::State b) {
    return static_cast<Channel::State>(static_cast<std::int8_t>(a) | static_cast<std::int8_t>(b));
}

// "Running", "Stopped", "Starting", "Stopping", or "Unknown" for any other value.
const char* ToString(Channel::State state);
