/*
 * Holds one process-wide log function behind a mutex; SetLogFunction replaces it, and LogMessage
 * filters messages by level before forwarding the printf-style arguments.
 */
#include "platform/crash/reporter_log.h"

#include <mutex>

namespace Kestro::Crash {

namespace {
std::mutex g_Mutex;
LogFunction g_Logger = nullptr;
void* g_UserData = nullptr;
bool g_Debug = false;
}  // namespace

void SetLogFunction(LogFunction logger, void* userData, bool debug) {
    std::lock_guard lock(g_Mutex);
    g_Logger = logger;
    g_UserData = userData;
    g_Debug = debug;
}

void LogMessage(Level level, const char* format, ...) {
    LogFunction logger;
    void* userData;
    {
        std::lock_guard lock(g_Mutex);
        // Levels below Warning pass only in debug mode. The function and its user data are copied
        // out, so the call runs without the lock.
        if (g_Logger == nullptr || (level < Level::Warning && !g_Debug)) return;
        logger = g_Logger;
        userData = g_UserData;
    }
    va_list args;
    va_start(args, format);
    logger(level, format, args, userData);
    va_end(args);
}

}  // namespace Kestro::Crash
