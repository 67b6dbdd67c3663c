/*
 * Matches the browser's answers to the commands that asked for them, and turns every command that
 * cannot be answered into a failure the client makes up itself. Send gives each command the next
 * id, writes it through the owner's writer and files its callback, with the send time, in a map
 * keyed by id. OnBytes, ExpireRequests and Close take entries out of that map and run their
 * callbacks. Each takes its entries out before calling, so a callback that sends or closes leaves
 * the caller's walk undisturbed.
 */
#include "platform/browser/devtools/devtools_client.h"

#include <utility>
#include <vector>

namespace KestroPlatform {

DevToolsClient::DevToolsClient(Writer writer, Clock clock, EventHandler events)
    : writer(std::move(writer)), clock(std::move(clock)), events(std::move(events)) {}

// Builds the failure answers for refusals, failed writes, time-outs and closing; result is left
// null.
DevToolsResponse DevToolsClient::Failure(int64_t id, int64_t code, std::string message) {
    DevToolsResponse response;
    response.id = id;
    response.failed = true;
    response.errorCode = code;
    response.errorMessage = std::move(message);
    return response;
}

int64_t DevToolsClient::Send(std::string_view method, const DevToolsJson& params, Callback callback,
                             std::string_view sessionId) {
    // A refusal answers with id 0 and uses up no id. No sent command has id 0, since numbering
    // starts at 1. A failed write below has already used its id.
    if (closed || pending.size() >= kMaxPendingRequests) {
        if (callback) {
            callback(
                Failure(0, closed ? kClosed : kRefused, closed ? "closed" : "too many commands waiting"));
        }
        return 0;
    }
    const int64_t id = nextId++;
    // A failed write is reported as kClosed but does not set closed, so the next Send tries the
    // writer again.
    if (!writer(EncodeDevToolsCommand(id, method, params, sessionId))) {
        if (callback) {
            callback(Failure(id, kClosed, "write failed"));
        }
        return 0;
    }
    // The time is taken only after a successful write; ExpireRequests measures a command's age
    // from it.
    pending.emplace(id, Request{clock(), std::move(callback)});
    return id;
}

bool DevToolsClient::OnBytes(std::span<const uint8_t> bytes) {
    const bool intact = reader.Feed(bytes);
    // Once Feed has failed, no further text is taken. Otherwise the loop runs until the reader has
    // no whole text left.
    while (auto text = intact ? reader.Next() : std::nullopt) {
        auto parsed = ParseDevToolsMessage(*text);
        if (auto* event = std::get_if<DevToolsEvent>(&parsed)) {
            if (events) {
                events(*event);
            }
        } else if (auto* response = std::get_if<DevToolsResponse>(&parsed)) {
            // An answer with no pending id is counted and dropped. This covers an answer that
            // arrives after its command timed out, as well as an id never sent.
            const auto found = pending.find(response->id);
            if (found == pending.end()) {
                ++unknownAnswers;
                continue;
            }
            // The entry is erased before the callback runs, so a callback that calls Send or Close
            // does not meet its own entry still waiting.
            Callback callback = std::move(found->second.callback);
            pending.erase(found);
            if (callback) {
                callback(*response);
            }
        } else {
            // A text that is not JSON or has the wrong shape is counted, and the stream carries
            // on.
            ++malformed;
        }
    }
    // Also false when Next found a whole text over the size limit, which Feed alone does not
    // check.
    return intact && !reader.Failed();
}

// For example, a command sent at 1000 fails once the clock reads 11000 or more. Callbacks run only
// after the walk, so one that sends again cannot insert into the map mid-loop.
void DevToolsClient::ExpireRequests() {
    const int64_t now = clock();
    std::vector<std::pair<int64_t, Callback>> expired;
    for (auto it = pending.begin(); it != pending.end();) {
        if (now - it->second.sentAt >= kRequestTimeoutMs) {
            expired.emplace_back(it->first, std::move(it->second.callback));
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [id, callback] : expired) {
        if (callback) {
            callback(Failure(id, kTimedOut, "timed out"));
        }
    }
}

void DevToolsClient::Close() {
    // Set first, so any Send made from a failing callback is refused at once with kClosed.
    closed = true;
    auto waiting = std::move(pending);
    // A moved-from map is only guaranteed to be valid, so it is cleared explicitly before the
    // callbacks can look at Pending.
    pending.clear();
    for (auto& [id, request] : waiting) {
        if (request.callback) {
            request.callback(Failure(id, kClosed, "closed"));
        }
    }
}

}  // namespace KestroPlatform
