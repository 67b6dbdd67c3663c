// Test helper: runs a piece of code with the logger's console fallback on
// and returns what it printed. Header-only; include it from tests only.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "logger/logger.h"

template <typename F>
std::string CaptureLog(F&& body) {
    auto& logger = Kestro::SpdlogLogger::Instance();
    const bool previous = logger.IsConsoleFallbackEnabled();
    logger.SetConsoleFallbackEnabled(true);
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    logger.SetConsoleFallbackEnabled(previous);
    return out;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
