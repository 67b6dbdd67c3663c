#pragma once

// The native-crash half of the reporter: a handler for the fatal signals that
// runs on an alternate stack and writes one report into the database with
// async-signal-safe calls only. Everything it needs (paths, report id, the
// scope's JSON text) is prepared beforehand on ordinary threads.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Kestro::Crash {

struct CrashTarget {
    std::string reportId;
    std::string tmpDir;          // pending/<id>.tmp, renamed to finalDir once complete
    std::string finalDir;        // pending/<id>
    std::string reportFile;      // tmpDir/report.json
    std::string modulesFile;     // tmpDir/modules.txt
    std::string attachmentsDir;  // tmpDir/attachments
    // Source path and destination path (inside attachmentsDir) of each file.
    std::vector<std::pair<std::string, std::string>> attachments;
    std::uint64_t maxAttachmentBytes = 0;
};

// Any thread. Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP and SIGSYS, keeping the handlers found, and gives the
// calling thread an alternate stack unless it has a large enough one. The
// target must stay alive until RemoveCrashHandler; false when a sigaction
// call fails (nothing is then installed).
bool InstallCrashHandler(const CrashTarget* target);
// Same thread as Install. Puts the earlier handlers back and releases the
// alternate stack it made.
void RemoveCrashHandler();

// Any thread. The scope as JSON object members without the braces
// ("release":...,"tags":{...}); written into a crash report as it stands.
void PublishScope(std::string members);

}  // namespace Kestro::Crash
