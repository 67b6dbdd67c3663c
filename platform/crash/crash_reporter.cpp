/*
 * Keeps one process-wide Reporter, guarded by its mutex, that holds the scope, options, pending
 * folder, uploader and the CrashTarget the signal handler writes into. Init makes the private
 * folders, prunes old reports, prepares every crash-report path, publishes the scope, installs the
 * handler and starts uploads for an https endpoint. The scope setters republish the serialised
 * scope on each change, so the handler can copy text without building JSON. CaptureEvent writes
 * under <id>.tmp, copies attachment tails, renames to the id and queues the upload. Shutdown
 * removes the handler and stops the uploader outside the lock.
 */
#include "platform/crash/crash_reporter.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/crash/crash_signal_handler.h"
#include "platform/crash/report_uploader.h"
#include "platform/crash/reporter_log.h"
#include "platform/crash/signal_safe_writer.h"

namespace Kestro::Crash {

namespace fs = std::filesystem;

namespace {

// The scope added to every report; its level is used for an event that names none.
struct Scope {
    Level level = Level::Warning;
    Json user;  // null: none
    Json tags = Json::object();
    Json contexts = Json::object();
};

// Every member is guarded by mutex; uploader exists only while an https endpoint is configured,
// and uploading mirrors that.
struct Reporter {
    std::mutex mutex;
    Scope scope;
    bool initialised = false;
    Options options;
    std::string pendingDir;
    std::unique_ptr<ReportUploader> uploader;
    bool uploading = false;
    // Kept alive for the signal handler until the next Init.
    std::unique_ptr<CrashTarget> crashTarget;
};

Reporter& TheReporter() {
    // Never destroyed: the signal handler and late callers may still use it
    // while static objects are torn down.
    static auto* reporter = new Reporter();
    return *reporter;
}

// Builds a 32-character lowercase hex id from 16 bytes. getrandom is called until every byte is
// filled, stopping at the first error or empty result.
std::string NewReportId() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof(bytes)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled < sizeof(bytes)) {
        // Unique is all an id needs; time and process fill in if the kernel
        // could not give randomness.
        const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        // Each byte mixes one byte of the clock, cycling every eight, with the process id shifted
        // by the index: for i = 9 that is bits 8 to 15 of the time against pid >> 9. Every byte is
        // replaced, including random ones already read.
        for (std::size_t i = 0; i < sizeof(bytes); ++i) {
            bytes[i] = static_cast<unsigned char>((now >> (8 * (i % 8))) ^ (static_cast<unsigned>(getpid()) >> i));
        }
    }
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    // High nibble first, so byte 0xa7 becomes "a7".
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 0xf];
    }
    return id;
}

// The scope as members of the report object. Called with the mutex held.
Json ScopeMembers(const Reporter& r) {
    Json members = Json::object();
    members["release"] = r.options.release;
    members["environment"] = r.options.environment;
    members["scope_level"] = LevelName(r.scope.level);
    // A null user is left out rather than written as null.
    if (!r.scope.user.is_null()) members["user"] = r.scope.user;
    members["tags"] = r.scope.tags;
    members["contexts"] = r.scope.contexts;
    return members;
}

// Called with the mutex held, after every change of the scope or options.
void PublishScopeLocked(const Reporter& r) {
    // The replace handler substitutes invalid UTF-8 instead of throwing, so a bad tag value cannot
    // stop the scope from being published.
    const std::string text = ScopeMembers(r).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Drop the braces: the handler writes the members into its own object.
    PublishScope(text.substr(1, text.size() - 2));
}

void CopyAttachments(const Options& options, const fs::path& dir) {
    std::size_t index = 0;
    for (const auto& source : options.attachments) {
        if (source.empty()) continue;
        const fs::path to = dir / (std::to_string(index++) + "-" + fs::path(source).filename().string());
        CopyFileTail(source.c_str(), to.c_str(), options.maxAttachmentBytes);
    }
}

// Removes reports beyond the limit, oldest first, and half-written ones that
// no process has touched for an hour. Called with the mutex held.
void PruneLocked(const Reporter& r, std::size_t keepFree) {
    std::error_code ec;
    struct Entry {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Entry> complete;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(r.pendingDir, ec)) {
        // An entry whose time cannot be read is skipped, so it is neither removed nor counted.
        const auto time = entry.last_write_time(ec);
        if (ec) continue;
        if (entry.path().extension() == ".tmp") {
            // Younger .tmp folders are left alone, since a report may still be going into one.
            if (now - time > std::chrono::hours(1)) fs::remove_all(entry.path(), ec);
            continue;
        }
        complete.push_back({entry.path(), time});
    }
    // keepFree leaves room for reports about to be written. With maxStoredReports 30 and keepFree
    // 1 the limit is 29, so of 31 complete reports the loop removes the two oldest (i = 0 and 1).
    // A keepFree at or above the maximum gives 0 and removes every one.
    const std::size_t limit = r.options.maxStoredReports > keepFree ? r.options.maxStoredReports - keepFree : 0;
    if (complete.size() <= limit) return;
    std::sort(complete.begin(), complete.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (std::size_t i = 0; i + limit < complete.size(); ++i) {
        LogMessage(Level::Warning, "crash database full, removing report %s",
                   complete[i].path.filename().c_str());
        fs::remove_all(complete[i].path, ec);
    }
}

// An existing directory is accepted as it is. Only a newly created one gets mode 0700, and only
// its last path component.
bool MakePrivateDirectory(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    fs::create_directories(path, ec);
    if (ec) return false;
    chmod(path.c_str(), 0700);
    return true;
}

bool HasHttpsScheme(const std::string& url) {
    static const std::string kScheme = "https://";
    return url.size() > kScheme.size() &&
           std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

const char* LevelName(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warning: return "warning";
        case Level::Error: return "error";
        case Level::Fatal: return "fatal";
    }
    // Reached only for a value outside the enumerators.
    return "error";
}

bool Init(Options options) {
    Reporter& r = TheReporter();
    std::unique_lock lock(r.mutex);
    // A second Init is refused until Shutdown clears initialised.
    if (r.initialised) return false;
    // Logging is set up first so a failure to create the folders below can be reported.
    SetLogFunction(options.logger, options.loggerData, options.debug);
    const fs::path pending = fs::path(options.databasePath) / "pending";
    if (options.databasePath.empty() || !MakePrivateDirectory(options.databasePath) ||
        !MakePrivateDirectory(pending)) {
        LogMessage(Level::Error, "cannot create the crash database folder");
        return false;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    r.options = std::move(options);
    r.pendingDir = pending.string();
    // At startup nothing is reserved, so pruning keeps the full maxStoredReports.
    PruneLocked(r, 0);

    // Every path the signal handler needs is built now, while allocating is still allowed; the
    // handler only uses these prepared names.
    auto target = std::make_unique<CrashTarget>();
    target->reportId = NewReportId();
    target->tmpDir = (pending / (target->reportId + ".tmp")).string();
    target->finalDir = (pending / target->reportId).string();
    target->reportFile = target->tmpDir + "/report.json";
    target->modulesFile = target->tmpDir + "/modules.txt";
    target->attachmentsDir = target->tmpDir + "/attachments";
    target->maxAttachmentBytes = r.options.maxAttachmentBytes;
    std::size_t index = 0;
    // Attachment targets get the same numbering as CopyAttachments gives.
    for (const auto& source : r.options.attachments) {
        if (source.empty()) continue;
        target->attachments.emplace_back(source, target->attachmentsDir + "/" + std::to_string(index++) + "-" +
                                                     fs::path(source).filename().string());
    }
    // The scope is published before the handler goes in, so a crash right after installing still
    // carries it.
    PublishScopeLocked(r);
    // A failed install is logged but Init goes on: events can still be captured and stored reports
    // uploaded.
    if (!InstallCrashHandler(target.get())) {
        LogMessage(Level::Error, "cannot install the crash signal handler");
    }
    // The previous target is released only here, after the handler was handed the new one.
    r.crashTarget = std::move(target);

    r.uploading = false;
    if (r.options.endpoint.empty()) {
        LogMessage(Level::Info, "no crash report endpoint: reports are stored only");
    } else if (!HasHttpsScheme(r.options.endpoint)) {
        LogMessage(Level::Error, "crash report endpoint is not an https URL: reports are stored only");
    } else {
        // Reports left from earlier runs become the uploader's starting queue.
        std::deque<std::string> stored;
        for (const auto& id : StoredReports(r.options.databasePath)) stored.push_back(id);
        r.uploader = std::make_unique<ReportUploader>();
        r.uploader->Start({r.pendingDir, r.options.endpoint, r.options.credential, r.options.caBundlePath,
                           r.options.uploadTimeout},
                          std::move(stored));
        r.uploading = true;
    }
    r.initialised = true;
    LogMessage(Level::Debug, "crash reporter initialised");
    return true;
}

int Shutdown() {
    Reporter& r = TheReporter();
    std::unique_ptr<ReportUploader> uploader;
    {
        std::lock_guard lock(r.mutex);
        // Returns 1 when Init has not run or Shutdown already ran.
        if (!r.initialised) return 1;
        r.initialised = false;
        RemoveCrashHandler();
        uploader = std::move(r.uploader);
        r.uploading = false;
        r.scope = Scope{};
    }
    // Joined outside the lock: the upload thread logs, and loggers may
    // capture.
    if (uploader) uploader->Stop();
    return 0;
}

bool Flush(std::chrono::milliseconds timeout) {
    Reporter& r = TheReporter();
    ReportUploader* uploader = nullptr;
    {
        std::lock_guard lock(r.mutex);
        uploader = r.uploader.get();
        // No uploader means nothing is queued, which counts as an empty queue.
        if (uploader == nullptr) return true;
    }
    // Shutdown is not expected to run concurrently with Flush (both belong to
    // the owner's thread).
    return uploader->Flush(timeout);
}

void SetLevel(Level level) {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    r.scope.level = level;
    // Each change republishes the whole scope, so the handler reads one complete text. These
    // setters also work before Init; Init publishes again once the options are known.
    PublishScopeLocked(r);
}

void SetUser(Json user) {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    r.scope.user = std::move(user);
    PublishScopeLocked(r);
}

void SetTag(const std::string& key, const std::string& value) {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    // A repeated key replaces the earlier value.
    r.scope.tags[key] = value;
    PublishScopeLocked(r);
}

void SetContext(const std::string& key, Json value) {
    Reporter& r = TheReporter();
    std::lock_guard lock(r.mutex);
    r.scope.contexts[key] = std::move(value);
    PublishScopeLocked(r);
}

std::string CaptureEvent(Json event) {
    Reporter& r = TheReporter();
    std::unique_lock lock(r.mutex);
    if (!r.initialised) return {};
    // A non-object event is replaced by an empty one, leaving only the scope's members.
    if (!event.is_object()) event = Json::object();
    Json report = Json::object();
    const std::string id = NewReportId();
    report["event_id"] = id;
    report["kind"] = "event";
    // The event's own level wins; otherwise the scope's current level is written.
    report["level"] = event.contains("level") ? event["level"] : Json(LevelName(r.scope.level));
    report["timestamp"] = static_cast<std::int64_t>(std::time(nullptr));
    if (event.contains("message")) report["message"] = event["message"];
    // Named: items() only refers to the object, which must outlive the loop.
    const Json scope = ScopeMembers(r);
    // Scope members follow the event's fields in the ordered object. The event's tags and contexts
    // are then merged over the scope's, replacing values with the same key.
    for (const auto& [key, value] : scope.items()) report[key] = value;
    for (const char* group : {"tags", "contexts"}) {
        if (!event.contains(group) || !event[group].is_object()) continue;
        for (auto& [key, value] : event[group].items()) report[group][key] = value;
    }

    // keepFree 1 leaves a slot for the report written below.
    PruneLocked(r, 1);
    const fs::path tmp = fs::path(r.pendingDir) / (id + ".tmp");
    const fs::path dir = fs::path(r.pendingDir) / id;
    std::error_code ec;
    // Creating the attachments folder also creates the .tmp folder above it.
    if (!MakePrivateDirectory(tmp / "attachments")) {
        LogMessage(Level::Error, "cannot store an event report");
        return {};
    }
    {
        // O_EXCL refuses an existing file, so a repeated id fails the write instead of overwriting
        // a stored report.
        const int fd = open((tmp / "report.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        std::string text = report.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        SignalSafeWriter out(fd);
        out.Raw(text.data(), text.size());
        // Counts as written only when the file opened and every byte was flushed; otherwise the
        // half-made folder is removed.
        const bool written = fd >= 0 && out.Flush();
        if (fd >= 0) close(fd);
        if (!written) {
            fs::remove_all(tmp, ec);
            LogMessage(Level::Error, "cannot store an event report");
            return {};
        }
    }
    // Tails are copied before the rename, and a failed copy does not stop the report.
    CopyAttachments(r.options, tmp / "attachments");
    // The folder takes its final name only once complete, as on the crash path, so the uploader
    // never picks up a partial report.
    fs::rename(tmp, dir, ec);
    if (ec) {
        fs::remove_all(tmp, ec);
        LogMessage(Level::Error, "cannot store an event report");
        return {};
    }
    // The report is queued only while an uploader runs; otherwise it waits in the database for a
    // later start.
    if (r.uploader) r.uploader->Enqueue(id);
    return id;
}

// Lists only finished report folders; .tmp folders and plain files are skipped. A missing pending
// folder gives an empty list, since the error goes to ec.
std::vector<std::string> StoredReports(const std::string& databasePath) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(databasePath) / "pending", ec)) {
        if (entry.path().extension() == ".tmp" || !entry.is_directory(ec)) continue;
        ids.push_back(entry.path().filename().string());
    }
    return ids;
}

}  // namespace Kestro::Crash
