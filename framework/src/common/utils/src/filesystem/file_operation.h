// The file shared by FileReader and FileWriter: its path, the loop on which
// their requests run, and the open handle.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>

namespace KestroUtils {

class FileOperation {
  public:
    FileOperation(uv_loop_t* loop, std::string path) : path(std::move(path)), loop(loop) {}
    // Frees memory only: the owner closes the file first.
    ~FileOperation() = default;
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;

    uv_loop_t* getLoop() const { return loop; }
    uv_file getFile() const { return file; }
    const std::string& getPath() const { return path; }
    bool isOpen() const { return file != -1; }

    // Synchronous open; false (logged) when it fails or the file is open.
    bool openFileSync(int32_t flags, int32_t mode);
    // Synchronous close; the handle is dropped even when closing fails.
    void closeFileSync();

  protected:
    std::string path;
    uv_loop_t* loop;
    uv_file file = -1;
};

}  // namespace KestroUtils
