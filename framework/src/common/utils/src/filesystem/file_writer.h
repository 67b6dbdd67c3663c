// Writes one local file that it creates (downloads), in chunks, on a libuv
// loop. Construct it on the loop's thread, with shared ownership, and keep it
// until onComplete has run; write, close and cancel may then be called from
// any thread. onComplete is called exactly once, on the loop's thread when the
// last write completes there, on the caller's thread when close or cancel ends
// the writer directly. A cancelled or failed writer removes its partial file.
#pragma once

#include <uv.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/src/filesystem/file_operation.h"

namespace KestroUtils {

struct FileChunk {
    std::vector<uint8_t> data;
    uint64_t offset = 0;  // bytes of data already written
};

class FileWriter : public std::enable_shared_from_this<FileWriter> {
  public:
    using OnComplete = std::function<void(bool success, uint64_t totalWritten)>;

    // Default pending-data limit, see setHighWaterMark.
    static constexpr uint64_t kDefaultHighWaterMark = 64ull * 1024 * 1024;

    FileWriter(uv_loop_t* loop, std::string path, int32_t mode, OnComplete onComplete, size_t bufferSize);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates the file and claims `size` bytes of disk before any data comes.
    bool reserveSpace(uint64_t size);
    bool setBytesCountToWrite(uint64_t count);
    // Queues the data; false when the writer is finished or the file cannot be
    // created (it must not exist yet).
    bool write(std::vector<uint8_t> data);
    // Finishes the file once the queued data is written. A file that got less
    // data than it reserved is cut to the data written.
    bool close();
    bool cancel();

    // Data accepted by write but not written yet. Memory grows with data that
    // arrives faster than the disk takes it: a producer pauses while the
    // writer is above its high-water mark, and resumes on `onDrained` (loop
    // thread), called once the pending data falls below the mark again.
    uint64_t getPendingBytes() const;
    bool isAboveHighWaterMark() const;
    void setHighWaterMark(uint64_t bytes, std::function<void()> onDrained);

    const std::string& getPath() const { return operation.getPath(); }

  private:
    struct Wakeup;

    static void onWriteCompleted(uv_fs_t* req);
    // Called with `mutex` held through `lock`; always returns with it released.
    void writeNext(std::unique_lock<std::mutex>& lock);
    void finish(std::unique_lock<std::mutex>& lock);
    void abort(std::unique_lock<std::mutex>& lock);
    // Marks the writer completed and reports it once, after releasing `lock`.
    void complete(std::unique_lock<std::mutex>& lock, bool success);
    void discardAndRemove();
    void releaseWakeup();
    void onWakeup();
    bool onLoopThread() const { return std::this_thread::get_id() == loopThread; }

    FileOperation operation;
    std::deque<std::unique_ptr<FileChunk>> chunks;
    std::unique_ptr<FileChunk> current;
    int32_t mode;
    OnComplete onComplete;
    std::vector<uint8_t> buffer;
    uv_fs_t writeRequest{};
    uv_buf_t writeBuffer{};
    bool started = false;
    bool closed = false;
    bool cancelled = false;
    bool idle = true;
    bool completed = false;  // onComplete has been called
    bool submitOnLoop = false;
    uint64_t totalWritten = 0;
    uint64_t queuedBytes = 0;
    uint64_t reservedBytes = 0;
    uint64_t highWaterMark = kDefaultHighWaterMark;
    bool aboveHighWaterMark = false;
    std::function<void()> onDrained;
    mutable std::mutex mutex;

    std::thread::id loopThread;
    Wakeup* wakeup = nullptr;          // closed on the loop's thread, frees itself
    std::shared_ptr<FileWriter> self;  // alive while a request is in flight
};

}  // namespace KestroUtils
