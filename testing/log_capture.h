// Test helpers that capture what the logger prints through its console
// fallback. Header-only; include them from tests only.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace KestroTest {

// Turns the console fallback on and captures standard output until take()
// or destruction, then restores the fallback's previous setting.
class ConsoleLog {
  public:
    ConsoleLog() : m_Previous(Kestro::SpdlogLogger::Instance().IsConsoleFallbackEnabled()) {
        Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
        testing::internal::CaptureStdout();
    }
    ~ConsoleLog() {
        if (!m_Taken) {
            take();
        }
    }
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;

    std::string take() {
        m_Taken = true;
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(m_Previous);
        return out;
    }

  private:
    bool m_Previous;
    bool m_Taken = false;
};

// Runs `body` with the console fallback on and returns what it printed.
template <typename F>
std::string CaptureLog(F&& body) {
    ConsoleLog log;
    body();
    return log.take();
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace KestroTest
