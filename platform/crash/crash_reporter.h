#pragma once

// The crash reporter of the client: what the crash handler expects of its
// reporting library, backed here by our own code. Reports live in a database
// folder, one folder per report under "pending/":
//   report.json   the event: id, level, time, release, environment, user,
//                 tags and contexts, and for a crash the signal and backtrace
//   modules.txt   (crashes) the process's memory map, to symbolise the frames
//   attachments/  the tail of each attached file at the time of the report
// A native crash is written by a signal handler on an alternate stack, using
// only async-signal-safe calls; captured events are written at once. Stored
// reports are uploaded to the configured endpoint over HTTPS (peer verified)
// on a thread of their own: those left from earlier runs as soon as Init
// runs, new events as they are captured. A report is removed after its
// upload was accepted and kept for the next start otherwise.
//
// Process-wide. Every function may be called from any thread.

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kestro::Crash {

using Json = nlohmann::ordered_json;

enum class Level { Debug = -1, Info = 0, Warning = 1, Error = 2, Fatal = 3 };

// "debug", "info", "warning", "error", "fatal".
const char* LevelName(Level level);

// The reporter's own diagnostics, printf style. Called on the thread that runs
// into the condition, never from the signal handler. Texts never contain the
// credential.
using LogFunction = void (*)(Level level, const char* format, va_list args, void* userData);

struct Options {
    // Folder of stored reports; created (0700) when missing.
    std::string databasePath;
    // https URL that reports are posted to (multipart: "report", then one
    // "attachment" per file). Empty: reports are stored only. Any other
    // scheme is refused.
    std::string endpoint;
    // Sent as "Authorization: Bearer <credential>" when not empty.
    std::string credential;
    // CA bundle that the endpoint's certificate is checked against; empty
    // for the system's store.
    std::string caBundlePath;
    std::string release;
    std::string environment;
    // Debug and info diagnostics reach the log function only when set.
    bool debug = false;
    // Files whose tail is stored with every report (missing ones are skipped).
    std::vector<std::string> attachments;
    LogFunction logger = nullptr;
    void* loggerData = nullptr;
    // Limit of one upload, connection included.
    std::chrono::milliseconds uploadTimeout{10000};
    // Stored reports beyond this count are removed, oldest first.
    std::size_t maxStoredReports = 30;
    // Bytes kept of each attachment (its end).
    std::size_t maxAttachmentBytes = 1 << 20;
};

// Installs the crash handler and starts uploading stored reports. False when
// already initialised or when the database folder cannot be made.
bool Init(Options options);
// Removes the crash handler and stops the uploads (an upload under way is
// cut). 0 on success, non-zero when the reporter was not initialised.
int Shutdown();
// Waits until every queued upload was tried, at most `timeout`; true when
// the queue ran empty.
bool Flush(std::chrono::milliseconds timeout);

// The scope: added to every later report. Usable before Init.
void SetLevel(Level level);
// An object such as {"id": "..."}; null removes the user.
void SetUser(Json user);
void SetTag(const std::string& key, const std::string& value);
void SetContext(const std::string& key, Json value);

// Stores `event` (an object; its "message", "level", "tags" and "contexts"
// are kept, the scope's tags and contexts fill in what it lacks) and queues
// its upload. Returns the event's id; empty when not initialised or the
// report could not be stored.
std::string CaptureEvent(Json event);

// The ids of the reports stored in the database, in no particular order.
std::vector<std::string> StoredReports(const std::string& databasePath);

}  // namespace Kestro::Crash
