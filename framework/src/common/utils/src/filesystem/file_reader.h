// Reads one local file in chunks on a libuv loop (uploads). Lives on the
// loop's thread: start, close and both callbacks run there. Created with
// shared ownership; the owner keeps it until onEnd has run.
#pragma once

#include <uv.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/src/filesystem/file_operation.h"

namespace KestroUtils {

class FileReader : public std::enable_shared_from_this<FileReader> {
  public:
    // The bytes are valid only during the call; false stops the reading.
    using OnData = std::function<bool(const uint8_t* data, uint64_t size)>;
    // Called once, when reading stops: true at the end of the file.
    using OnEnd = std::function<void(bool success)>;

    FileReader(uv_loop_t* loop, std::string path, OnData onData, OnEnd onEnd, size_t chunkSize);
    ~FileReader() = default;

    // Opens the file and asks for the first chunk; false (no callback) when
    // the file is already being read or cannot be opened.
    bool start();
    int readNext();
    // Ends a reading in progress: its pending read calls onEnd with false.
    void close();

    const std::string& getPath() const { return operation.getPath(); }

  private:
    static void onReadCompleted(uv_fs_t* req);
    void finish(bool success);

    FileOperation operation;
    OnData onData;
    OnEnd onEnd;
    std::vector<uint8_t> buffer;
    uv_fs_t readRequest{};
    uv_buf_t readBuffer{};
    // Keeps the reader alive while a read is in flight.
    std::shared_ptr<FileReader> self;
};

}  // namespace KestroUtils
