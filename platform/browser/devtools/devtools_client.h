// The helper's side of the browser's debugging protocol: numbers each
// command, sends it, and hands the answer to the command's callback; events
// go to one handler in the order they arrive. Commands left unanswered for
// kRequestTimeoutMs fail with a time-out; at most kMaxPendingRequests wait at
// once. Writing and the clock are the owner's, so the client does no I/O of
// its own. One thread (the helper's main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/browser/devtools/devtools_messages.h"

namespace KestroPlatform {

class DevToolsClient {
  public:
    static constexpr int64_t kRequestTimeoutMs = 10000;
    static constexpr std::size_t kMaxPendingRequests = 1024;
    // Error codes of answers the client makes up itself.
    static constexpr int64_t kTimedOut = -1;
    static constexpr int64_t kClosed = -2;
    static constexpr int64_t kRefused = -3;

    using Callback = std::function<void(const DevToolsResponse&)>;
    using EventHandler = std::function<void(const DevToolsEvent&)>;
    // Writes a whole command; false when it could not.
    using Writer = std::function<bool(const std::string&)>;
    using Clock = std::function<int64_t()>;  // milliseconds, monotonic

    DevToolsClient(Writer writer, Clock clock, EventHandler events);

    // Sends a command; its callback runs exactly once, later (never inside
    // this call) unless the command could not be sent. Gives the id, or 0
    // when the command failed at once (callback already run).
    int64_t Send(std::string_view method, const DevToolsJson& params, Callback callback,
                 std::string_view sessionId = {});
    // Bytes from the browser. False once the stream is broken (too long a
    // text); the caller then ends the browser.
    bool OnBytes(std::span<const uint8_t> bytes);
    // Fails every command older than the time-out.
    void ExpireRequests();
    // The browser is gone: every waiting command fails.
    void Close();

    std::size_t Pending() const { return pending.size(); }
    uint64_t MalformedMessages() const { return malformed; }
    uint64_t UnknownAnswers() const { return unknownAnswers; }

  private:
    struct Request {
        int64_t sentAt = 0;
        Callback callback;
    };
    static DevToolsResponse Failure(int64_t id, int64_t code, std::string message);

    Writer writer;
    Clock clock;
    EventHandler events;
    DevToolsReader reader;
    int64_t nextId = 1;
    std::map<int64_t, Request> pending;
    bool closed = false;
    uint64_t malformed = 0;
    uint64_t unknownAnswers = 0;
};

}  // namespace KestroPlatform
