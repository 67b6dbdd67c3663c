// Free functions over the local file system. They block the calling thread
// (libuv's synchronous calls), except KestroGetFilesTree, which walks on the
// libuv thread pool. Low-level diagnostics go to standard output tagged
// "[KESTRO_FILE_SYSTEM]", not to the logger. Any thread.
#pragma once

#include <uv.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace KestroUtils {

enum class DirectoryEntryType : int32_t { File = 0, Link = 1, Directory = 2 };

struct DirectoryEntry {
    std::string name;
    std::string path;  // listed directory + "/" + name
    DirectoryEntryType type;
};

// One node of a files tree: subdirectories, and the names of everything else.
struct Directory {
    std::string name;
    std::vector<Directory> directories;
    std::vector<std::string> files;
};

struct RootDirectory {
    std::string path;  // as the caller gave it
    Directory tree;
};

// Creates the path and every missing parent, each new folder 0700 (only the
// user may add files to log and dump folders). True when the path is a folder
// at the end; false (printed) when a level cannot be made or the path names
// something that is not a folder. An empty path is accepted as is.
bool CreateDirectories(const std::string& path);

// The C library's stat: a regular file (links followed). Prints when stat fails.
bool IsRegularFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
// On failure prints and leaves `out` unchanged.
bool StatPath(const std::string& path, uv_stat_t& out);
bool IsDirectory(const std::string& path);
bool IsFileOfType(const std::string& path, uint64_t typeBits);
// Seconds of the modification time; -1 when the path cannot be stat'ed.
int64_t GetFileModificationTime(const std::string& path);

// These leave `out` unchanged on failure.
bool GetExecutableDirectory(std::string& out);
bool GetHomeDirectory(std::string& out);
bool GetDownloadDirectory(std::string& out);
bool GetCurrentDirectory(std::string& out);

// Text after the last "/" (empty when the path ends with "/").
std::string GetFileName(const std::string& path);
// Whole content of an open file from its start; empty for null.
std::string ReadWholeFile(FILE* file);

// Entries of a folder (files, links, folders; never "." or ".."), in the
// folder's order, whose whole name matches `pattern` (ECMAScript; empty keeps
// all). An invalid pattern throws std::regex_error. When `complete` is given
// it is set to false if the folder could not be opened or read to its end.
std::vector<DirectoryEntry> ListDirectory(const std::string& path, const std::string& pattern,
                                          bool* complete = nullptr);
// Names of the regular files among ListDirectory's entries.
std::vector<std::string> ListFiles(const std::string& path, const std::string& pattern);

using FilesTreeCallback = std::function<void(bool success, RootDirectory tree)>;
// Walks `rootPath` on the thread pool of `loop` (null: libuv's default loop)
// and calls `callback` on the loop's thread. Links are listed as files and
// never followed. Success is false when any folder of the tree could not be
// read (the tree then holds what could be read). Returns false, without a
// callback, when the root is not a folder or the walk could not be queued.
bool KestroGetFilesTree(uv_loop_t* loop, const std::string& rootPath, FilesTreeCallback callback);

}  // namespace KestroUtils
