#pragma once

// A fresh folder (mode 0700) under the system's temporary folder
// (std::filesystem::temp_directory_path(), so TMPDIR holds), removed with
// everything in it on destruction. Test thread only.

#include <filesystem>
#include <string>

namespace KestroTest {

class TempDir {
  public:
    // `prefix` names the folder, e.g. "kestro-settings" -> kestro-settings-XXXXXX.
    explicit TempDir(const std::string& prefix = "kestro-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::filesystem::path& path() const { return m_Path; }
    // The path of `name` inside the folder (made or not).
    std::string File(const std::string& name) const { return (m_Path / name).string(); }

  private:
    std::filesystem::path m_Path;
};

}  // namespace KestroTest
