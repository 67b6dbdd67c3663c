/*
 * Routes metric documents out of the program through one process-wide MetricState guarded by its
 * mutex. Each send first merges the global metadata. The document then goes to the installed
 * sender or, while none is installed, into a bounded queue, or for throttled sends into one slot
 * per key. SetMetricSender later flushes the queue and then the kept throttle slots. FillBasics
 * builds the envelope that RecordExternalMetric patches with outside JSON after size, parse, type
 * and depth checks.
 */
#include "metrics/external_metric.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "utils/app_version.h"

namespace {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

// One per throttle key. Only Reset removes entries, so the table grows with the number of distinct
// keys.
struct ThrottleEntry {
    SteadyTime lastAccepted{};
    json stored;  // null when none is waiting
};

struct MetricState {
    std::mutex mutex;  // the metrics lock
    std::shared_ptr<QOZ::MetricSenderInterface> sender;
    std::deque<json> pending;
    std::map<std::string, ThrottleEntry> throttle;
    // The time the sender slot was last emptied; SetMetricSender flushes only kept throttled
    // documents accepted after it.
    SteadyTime senderCleared{};
    json metadata;  // null until a key is set
    // Empty functions mean the real clocks; SetClocks installs replacements.
    KestroMetricsTesting::SteadyClock steadyClock;
    KestroMetricsTesting::SystemClock systemClock;
};

MetricState& State() {
    // Never destroyed: engine threads still send metrics while the program's
    // exit handlers run.
    static MetricState* const state = new MetricState;
    return *state;
}

std::string ReadDumpFileVariable() {
    const char* value = std::getenv("METRICS_DUMP_FILE");
    return value == nullptr ? std::string() : std::string(value);
}

std::string& DumpFilePath() {
    // Reads the environment only on the first call, so later changes to METRICS_DUMP_FILE are not
    // seen. SetDumpFile overwrites this string in place.
    static std::string path = ReadDumpFileVariable();
    return path;
}
// Read during static initialisation, as the start-up contract says.
[[maybe_unused]] const std::string& g_DumpFileAtStart = DumpFilePath();

SteadyTime SteadyNow(const MetricState& state) {
    // The injected clock wins when set, so tests can drive throttle timing.
    return state.steadyClock ? state.steadyClock() : std::chrono::steady_clock::now();
}

// Lock held.
void MergeGlobalMetadata(const MetricState& state, json& document) {
    if (!state.metadata.is_object() || !document.is_object()) {
        return;
    }
    // operator[] creates the member as null when absent, which the branch below turns into an
    // object.
    json& target = document["metadata"];
    if (!target.is_object()) {
        // A document whose metadata is not an object cannot take the members;
        // it keeps what it has.
        if (!target.is_null()) {
            return;
        }
        target = json::object();
    }
    // Global members overwrite same-named members of the document. With {"session_id":"a"} in the
    // document and {"session_id":"b"} global, the document ends with "b".
    for (const auto& [key, value] : state.metadata.items()) {
        target[key] = value;
    }
}

// Iterative, so that the check itself cannot overflow the stack.
std::size_t Depth(const json& value) {
    std::size_t deepest = 0;
    // The root counts as depth 1 and every child one more, scalars included, so {"a":{"b":1}} has
    // depth 3.
    std::vector<std::pair<const json*, std::size_t>> stack{{&value, 1}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        // Stops at the first node past the limit, so no node below that level is ever pushed. The
        // returned value then exceeds kMaxPatchDepth and fails the caller's test.
        if (depth > KestroMetrics::kMaxPatchDepth) {
            return depth;
        }
        if (node->is_structured()) {
            for (const auto& child : *node) {
                stack.emplace_back(&child, depth + 1);
            }
        }
    }
    return deepest;
}

}  // namespace

int FillBasics(json& document, std::string_view section, std::string_view metric, int version) {
    const MetricState& state = State();
    auto now = state.systemClock ? state.systemClock() : std::chrono::system_clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    document["version"] = static_cast<int64_t>(version);
    document["privacy"] = "PUBLIC";
    // Microseconds since the epoch divided by 1000 gives milliseconds, truncated: 5,123,456 µs
    // becomes 5123.
    document["timestamp"] = static_cast<uint64_t>(micros / 1000);
    // Replaces any metadata the document had, so the envelope starts from the two renderer keys
    // only.
    document["metadata"] = json::object();
    std::string name(section);
    name += '.';
    name += metric;
    document["name"] = std::move(name);
    document["metadata"]["renderer-mode"] = "RELEASE";
    document["metadata"]["renderer-version"] = Kestro::kAppVersion;
    return 0;
}

int FillBasics(json& document, std::string_view metric, int version) {
    return FillBasics(document, "renderer", metric, version);
}

int RecordExternalMetric(const std::string& origin, const std::string& metric, const std::string& patch) {
    // Checked on the raw text before parsing, so an oversized patch costs no parse.
    if (patch.size() > KestroMetrics::kMaxPatchBytes) {
        KLOG_ERROR("Error while parsing json... ({})", "patch of " + std::to_string(patch.size()) + " bytes");
        return METRICS_INVALID_JSON;
    }
    json parsed;
    try {
        // With exceptions enabled and comments not ignored, malformed text or text containing
        // comments throws and lands in the catch below.
        parsed = json::parse(patch, nullptr, true, false);
    } catch (const std::exception& e) {
        KLOG_ERROR("Error while parsing json... ({})", e.what());
        return METRICS_INVALID_JSON;
    }
    // Only an object can patch a document without replacing its envelope, and
    // the merge recurses once per level.
    if (!parsed.is_object()) {
        KLOG_ERROR("Error while parsing json... ({})", "the patch is not an object");
        return METRICS_INVALID_JSON;
    }
    if (Depth(parsed) > KestroMetrics::kMaxPatchDepth) {
        KLOG_ERROR("Error while parsing json... ({})", "the patch is nested too deeply");
        return METRICS_INVALID_JSON;
    }
    // The envelope's name and metadata identify the session: an outside page
    // does not rewrite them.
    parsed.erase("name");
    parsed.erase("metadata");

    json document;
    FillBasics(document, "renderer_" + origin, metric, 1);
    // Follows RFC 7386: a patch member whose value is null removes the envelope member of that
    // name, e.g. {"privacy":null} drops "privacy". Nested objects merge member by member.
    document.merge_patch(parsed);
    SendExternalMetric(std::move(document));
    return 0;
}

void SendExternalMetric(json&& document) {
    MetricState& state = State();
    std::lock_guard lock(state.mutex);
    MergeGlobalMetadata(state, document);
    // Send runs under the lock, so documents reach the sender in the order their callers took the
    // lock; its return value is ignored.
    if (state.sender) {
        state.sender->Send(std::move(document));
        return;
    }
    // Drops the oldest before adding, so the queue never exceeds kMaxPendingMetrics: the 31st
    // queued document pushes out the first.
    if (state.pending.size() >= KestroMetrics::kMaxPendingMetrics) {
        state.pending.pop_front();
    }
    state.pending.push_back(std::move(document));
}

void SendRendererMetric(std::string_view metric, std::uint32_t version, json values) {
    json document;
    FillBasics(document, metric, static_cast<int>(version));
    document["values"] = std::move(values);
    SendExternalMetric(std::move(document));
}

void SendExternalMetricThrottled(const std::string& key, json&& document) {
    MetricState& state = State();
    std::lock_guard lock(state.mutex);
    SteadyTime now = SteadyNow(state);
    MergeGlobalMetadata(state, document);
    auto found = state.throttle.find(key);
    if (found != state.throttle.end()) {
        // A document within the window is discarded, not kept. If a key was accepted at 10 s, a
        // call at exactly 12 s fails since 10 ≥ 12 − 2, while any later call passes.
        if (found->second.lastAccepted >= now - KestroMetrics::kThrottleWindow) {
            return;
        }
    } else {
        found = state.throttle.emplace(key, ThrottleEntry{}).first;
    }
    // Updated whether the document is sent or kept, so the window also runs while no sender is
    // installed.
    found->second.lastAccepted = now;
    if (state.sender) {
        state.sender->Send(std::move(document));
    } else {
        // Replaces any earlier kept document of this key, so only the latest accepted one is
        // flushed later.
        found->second.stored = std::move(document);
    }
}

void SetMetricSender(std::shared_ptr<QOZ::MetricSenderInterface> sender) {
    MetricState& state = State();
    std::lock_guard lock(state.mutex);
    // A second non-empty sender is ignored. Only an empty one clears the slot, and queued
    // documents are left alone.
    if (state.sender) {
        if (!sender) {
            state.senderCleared = SteadyNow(state);
            state.sender.reset();
        }
        return;
    }
    if (!sender) {
        return;
    }
    state.sender = std::move(sender);
    // The queue goes first, in arrival order, then the kept throttled documents in the map's
    // ascending key order.
    for (json& document : state.pending) {
        state.sender->Send(std::move(document));
    }
    state.pending.clear();
    for (auto& [key, entry] : state.throttle) {
        // Entries accepted at or before the last clearing keep their stored document. Stored is
        // reset to null after sending, so the same document is never sent twice.
        if (entry.lastAccepted > state.senderCleared && !entry.stored.is_null()) {
            json document = std::move(entry.stored);
            entry.stored = json();
            state.sender->Send(std::move(document));
        }
    }
}

void SetMetricMetadata(const std::string& key, const std::string& value) {
    MetricState& state = State();
    if (value.empty()) {
        // Erase on a null value would fail, so an unset table ignores the removal.
        if (state.metadata.is_object()) {
            state.metadata.erase(key);
        }
        return;
    }
    // Assigning to a null json turns it into an object on the first key.
    state.metadata[key] = value;
}

void SetMetricSessionId(const std::string& value) {
    std::lock_guard lock(State().mutex);
    SetMetricMetadata("session_id", value);
}

void SetMetricVmSessionId(const std::string& value) {
    std::lock_guard lock(State().mutex);
    SetMetricMetadata("vm_session_id", value);
}

void SetMetricVmUuid(const std::string& value) {
    std::lock_guard lock(State().mutex);
    SetMetricMetadata("vm-uuid", value);
}

json GetMetricMetadata() {
    std::lock_guard lock(State().mutex);
    // Returns a copy, so the caller can read it after the lock is released.
    return State().metadata;
}

const std::string& MetricsDumpFile() {
    return DumpFilePath();
}

void AppendMetricToDumpFile(const std::string& path, const json& document) {
    if (path.empty()) {
        return;
    }
    // Replace mode puts U+FFFD in place of invalid UTF-8 instead of throwing. Indent -1 keeps the
    // whole document on one line.
    std::string line = document.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    // Opened and closed per call; O_APPEND puts each write at the current end of the file. Mode
    // 0600 applies only when the file is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const char* data = line.data();
    std::size_t left = line.size();
    // write may take fewer bytes than asked, so the loop advances past what was written. EINTR
    // retries, and any other error abandons the rest of the line.
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

namespace KestroMetricsTesting {

void SetClocks(SteadyClock steady, SystemClock system) {
    MetricState& state = State();
    std::lock_guard lock(state.mutex);
    state.steadyClock = std::move(steady);
    state.systemClock = std::move(system);
}

// The dump path is not reset; only SetDumpFile changes it.
void Reset() {
    MetricState& state = State();
    std::lock_guard lock(state.mutex);
    state.sender.reset();
    state.pending.clear();
    state.throttle.clear();
    state.senderCleared = SteadyTime{};
    state.metadata = json();
    state.steadyClock = {};
    state.systemClock = {};
}

void SetDumpFile(const std::string& path) {
    DumpFilePath() = path;
}

}  // namespace KestroMetricsTesting
