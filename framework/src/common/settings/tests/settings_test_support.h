// Helpers shared by the settings tests: a fresh folder per test and the
// text that the logger printed through its console fallback.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "logger/logger.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace SettingsTest {

// A temporary folder (the shared TempDir) whose path is a string.
class TempFolder : public KestroTest::TempDir {
  public:
    TempFolder() : KestroTest::TempDir("kestro-settings") {}
    std::string Path() const { return path().string(); }
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

using KestroTest::CaptureLog;

using KestroTest::Contains;

}  // namespace SettingsTest
