#pragma once

#include <string>

// Where the daemon keeps its files, and the few facts of the process it
// needs. Each path operation writes into `out` (replacing it) and answers
// whether it could; the folders are created 0700 when missing. Any thread.
namespace KestroUSB::Platform {

// KESTRO_LOG_PATH when set, else "<home>/.kestro".
bool GetLogLocation(std::string& out);
// The log location.
bool GetConfigLocation(std::string& out);
// "<home>/.kestro" (KESTRO_LOG_PATH does not move it).
bool GetWriteLocation(std::string& out);
// The folder of the running executable.
bool GetResourcePath(std::string& out);
// The per-user temporary folder: "$XDG_CACHE_HOME/kestro", else
// "<home>/.cache/kestro"; the system's temporary folder when there is no
// home. Always true.
bool GetTempPath(std::string& out);
int GetProcessId();
// The device database may download its list.
bool IsDatabaseDownloadAllowed();

}  // namespace KestroUSB::Platform
