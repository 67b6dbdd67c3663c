/*
 * Makes a uniquely named folder under the system temporary folder with mkdtemp, and on destruction
 * removes it recursively, first giving the owner full permissions on every directory so that
 * removal can reach everything.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <system_error>

namespace KestroTest {

TempDir::TempDir(const std::string& prefix) {
    std::error_code ec;
    // Errors leave m_Path empty instead of throwing, and path() shows the failure.
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return;
    }
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in XXXXXX in place and creates the folder with mode 0700.
    if (mkdtemp(pattern.data()) != nullptr) {
        m_Path = pattern;
    }
}

TempDir::~TempDir() {
    if (m_Path.empty()) {
        return;
    }
    // Tests take permissions away to provoke failures; give them back so
    // that everything can be removed.
    std::error_code ec;
    std::filesystem::permissions(m_Path, std::filesystem::perms::owner_all, ec);
    // Each directory gets full owner permissions as the iterator reaches it, so the iterator can
    // then descend into it.
    for (auto it = std::filesystem::recursive_directory_iterator(m_Path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
        }
    }
    std::filesystem::remove_all(m_Path, ec);
}

}  // namespace KestroTest
