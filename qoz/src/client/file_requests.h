// Turns paths into file copies for the file-transfer manager. A download's
// name comes from the far side: it is reduced to one safe file name inside
// the user's Downloads folder and never replaces a file there.
// Pure functions of their arguments (the file system is read through
// `exists`): any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QOZ {

enum class TransferDirection : int { Download = 0, Upload = 1 };

struct FileCopy {
    std::string source;
    std::string destination;
    TransferDirection direction = TransferDirection::Download;
};

// Files taken from one request at most; the rest are dropped and logged.
inline constexpr std::size_t kMaxRequestedFiles = 256;
// " (n)" suffixes tried before a name is given up.
inline constexpr int kMaxNameSuffix = 999;

// The last component after '/' or '\'; none for "", ".", "..", or a name
// holding a control byte.
std::optional<std::string> SafeFileName(std::string_view path);

// "$HOME/Downloads" resolved (realpath); none when HOME is unset or the
// folder does not exist.
std::optional<std::string> DownloadDirectory(const char* home);

// Downloads: destination = a safe name in `downloadDir`; a name taken on
// disk (or earlier in the same list) gets " (n)" before its extension.
// Uploads: destination = the local file's name. Unusable entries are skipped.
std::vector<FileCopy> ToTransfers(const std::vector<std::string>& paths, TransferDirection direction,
                                  const std::string& downloadDir,
                                  const std::function<bool(const std::string&)>& exists);

}  // namespace QOZ
