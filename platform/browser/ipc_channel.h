// The viewer's end of the socketpair to its browser helper. A reader thread
// cuts the stream into messages and queues them (bounded); the owner drains
// the queue on its own thread when woken. Sends may come from any thread.
//
// Trust: a frame that breaks the framing (too long, unknown kind) makes the
// whole stream untrusted: reading stops and the state says so. A
// well-framed message whose content is malformed is refused and counted,
// and reading goes on. Nothing here logs message contents.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/browser/ipc_wire.h"

namespace KestroPlatform {

class BrowserIpcChannel {
  public:
    // Messages waiting for the owner, at most; past it they are dropped and
    // counted.
    static constexpr std::size_t kMaxQueuedMessages = 1024;
    // A send that cannot complete in this time fails (a stuck helper must
    // not freeze the caller's thread).
    static constexpr int kSendTimeoutMs = 2000;

    enum class State : uint8_t { Open, Closed, Untrusted };

    struct Incoming {
        FrameKind kind = FrameKind::ProcessMessage;
        CefRefPtr<CefProcessMessage> message;
    };

    // Takes the descriptor. `wake` runs on the reader thread whenever
    // messages were queued or the state changed; it must only schedule work.
    BrowserIpcChannel(int fd, std::function<void()> wake);
    // Any thread but the reader's: closes the descriptor and joins the reader.
    ~BrowserIpcChannel();
    BrowserIpcChannel(const BrowserIpcChannel&) = delete;
    BrowserIpcChannel& operator=(const BrowserIpcChannel&) = delete;

    // Starts the reader thread once; false when it cannot start.
    bool Start();
    // Any thread. False when the message cannot be written or the link is
    // not open.
    bool Send(const CefProcessMessage& message, FrameKind kind = FrameKind::ProcessMessage);
    // Owner's thread: up to `max` queued messages, oldest first.
    std::vector<Incoming> Drain(std::size_t max);

    State GetState() const { return state.load(std::memory_order_acquire); }
    WireError LastError() const;
    uint64_t DroppedCount() const { return dropped.load(std::memory_order_relaxed); }
    uint64_t RefusedCount() const { return refused.load(std::memory_order_relaxed); }

  private:
    void ReadLoop();
    void SetState(State next, WireError why);

    int fd;
    std::function<void()> wake;
    std::thread reader;
    std::atomic<bool> stopping{false};
    std::atomic<State> state{State::Open};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> refused{0};
    mutable std::mutex lock;  // queue and error
    std::deque<Incoming> queue;
    WireError error = WireError::None;
    std::mutex sendLock;
};

}  // namespace KestroPlatform
