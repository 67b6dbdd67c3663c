#pragma once

#include <cstdint>

#include "logger/log_throttle.h"
#include "logger/logger.h"

// Logs a line caused by outside input (bad datagrams) at most once per second
// per call site and thread, with the number of lines held back since the
// previous one. Callers count every occurrence themselves.
#define KUFP_LOG_LIMITED(LOG_MACRO, format_, ...)                                                     \
    do {                                                                                              \
        static thread_local LogThrottle kufpThrottle_;                                                \
        std::uint64_t kufpSuppressed_ = 0;                                                            \
        if (kufpThrottle_.Allow(kufpSuppressed_)) {                                                   \
            LOG_MACRO(format_ " [{} similar held back]" __VA_OPT__(, ) __VA_ARGS__, kufpSuppressed_); \
        }                                                                                             \
    } while (false)
