/*
 * Writes a file on a libuv loop from chunks queued by write(): one uv_fs_write at a time copies
 * the current chunk, piece by piece, through a fixed buffer at offset totalWritten, and each
 * completion advances the offsets and submits the next piece. A mutex guards the queue and flags;
 * every path through writeNext, finish, abort and complete ends with it released, so onComplete
 * and onDrained run outside it. Work arising off the loop thread reaches the loop through the
 * Wakeup async handle. The writer ends once through onComplete: success after close() once all is
 * written, failure after an error or cancel(), when the file, if open, is removed.
 */
#include "utils/src/filesystem/file_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logger/logger.h"

namespace KestroUtils {

// Brings a write submission that arises on another thread to the loop's
// thread (libuv requests belong to their loop's thread). Lives on its own so
// that it can outlive the writer until the loop has closed it.
struct FileWriter::Wakeup {
    uv_async_t handle{};
    std::mutex mutex;
    // Set on each submission from another thread, so OnAsync reaches the writer only while it
    // still exists.
    std::weak_ptr<FileWriter> writer;
    // Set by releaseWakeup off the loop thread; OnAsync then closes the handle.
    bool closeRequested = false;
    // Guards against a second uv_close on the same handle.
    bool closing = false;

    static void OnAsync(uv_async_t* handle) {
        auto* wakeup = static_cast<Wakeup*>(handle->data);
        std::shared_ptr<FileWriter> writer;
        bool close = false;
        {
            std::lock_guard<std::mutex> lock(wakeup->mutex);
            // The writer is locked and the flag read under this mutex; onWakeup then runs without
            // it and takes the writer's own mutex.
            writer = wakeup->writer.lock();
            close = wakeup->closeRequested;
        }
        if (writer) {
            writer->onWakeup();
        }
        if (close) {
            wakeup->Close();
        }
    }

    // Loop thread only.
    void Close() {
        if (closing) {
            return;
        }
        closing = true;
        uv_close(reinterpret_cast<uv_handle_t*>(&handle),
                 [](uv_handle_t* h) { delete static_cast<Wakeup*>(h->data); });
    }
};

namespace {
constexpr int kMaxReserveAttempts = 16;
}

FileWriter::FileWriter(uv_loop_t* loop, std::string path, int32_t mode, OnComplete onComplete,
                       size_t bufferSize)
    : operation(loop, std::move(path)),
      mode(mode),
      onComplete(std::move(onComplete)),
      buffer(std::max<size_t>(bufferSize, 1), 0),
      loopThread(std::this_thread::get_id()) {
    writeRequest.data = this;
    writeBuffer =
        uv_buf_init(reinterpret_cast<char*>(buffer.data()), static_cast<unsigned int>(buffer.size()));
    wakeup = new Wakeup();
    wakeup->handle.data = wakeup;
    if (uv_async_init(loop, &wakeup->handle, &Wakeup::OnAsync) != 0) {
        delete wakeup;
        // A null wakeup tells releaseWakeup and writeNext that there is no handle.
        wakeup = nullptr;
    } else {
        // A writer must never keep its loop from ending.
        uv_unref(reinterpret_cast<uv_handle_t*>(&wakeup->handle));
    }
}

FileWriter::~FileWriter() {
    releaseWakeup();
}

void FileWriter::releaseWakeup() {
    if (wakeup == nullptr) {
        return;
    }
    Wakeup* w = wakeup;
    // Cleared first, so the handle is released at most once, from complete or from the destructor.
    wakeup = nullptr;
    if (onLoopThread()) {
        w->Close();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->closeRequested = true;
    }
    // OnAsync then sees closeRequested and closes the handle on the loop's thread.
    uv_async_send(&w->handle);
}

bool FileWriter::setBytesCountToWrite(uint64_t count) {
    if (buffer.size() < count) {
        KLOG_WARN("The buffer cannot contain more than {} bytes. Asked for {}.", buffer.size(), count);
        return false;
    }
    // writeBuffer keeps pointing at `buffer`; only its length changes.
    writeBuffer.len = static_cast<size_t>(count);
    return true;
}

bool FileWriter::reserveSpace(uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string& path = operation.getPath();
    if (reservedBytes != 0) {
        KLOG_WARN("The file {} has already reserved {} bytes.", path, reservedBytes);
        return false;
    }
    if (size == 0) {
        KLOG_WARN("Cannot reserve 0 bytes space for file {}.", path);
        return false;
    }
    if (started) {
        KLOG_ERROR(
            "The file {} is already being written. Disk space reservation must be done before file writing "
            "starts.",
            path);
        return false;
    }
    if (cancelled) {
        KLOG_ERROR("The writing of the file {} has been cancelled.", path);
        return false;
    }
    // O_EXCL: the file must not exist yet, so an existing file is never overwritten.
    if (!operation.isOpen() && !operation.openFileSync(O_WRONLY | O_CREAT | O_EXCL, mode)) {
        KLOG_ERROR("Unable to open file at path: {}.", path);
        return false;
    }
    buffer[0] = 0;
    setBytesCountToWrite(1);
    int result = 0;
    // One zero byte written at offset size - 1 makes the file size bytes long: for 4096 the byte
    // goes to offset 4095. A write reporting 0 bytes is retried, up to kMaxReserveAttempts times.
    for (int attempt = 0; attempt < kMaxReserveAttempts; ++attempt) {
        uv_fs_t req{};
        result = uv_fs_write(operation.getLoop(), &req, operation.getFile(), &writeBuffer, 1,
                             static_cast<int64_t>(size - 1), nullptr);
        uv_fs_req_cleanup(&req);
        if (result != 0) {
            break;
        }
    }
    if (result <= 0) {
        KLOG_ERROR("Unable to reserve {} bytes for file {}. Error: {}", size, path,
                   result < 0 ? -result : EIO);
        return false;
    }
    reservedBytes = size;
    return true;
}

bool FileWriter::write(std::vector<uint8_t> data) {
    std::unique_lock<std::mutex> lock(mutex);
    if (cancelled || closed) {
        KLOG_ERROR("The file {} writing has already been either completed or cancelled.",
                   operation.getPath());
        return false;
    }
    if (data.empty()) {
        KLOG_WARN("No data to write.");
        return false;
    }
    if (!operation.isOpen() && !operation.openFileSync(O_WRONLY | O_CREAT | O_EXCL, mode)) {
        return false;
    }
    // Counts every byte ever queued; pending bytes are queuedBytes minus totalWritten.
    queuedBytes += data.size();
    chunks.push_back(std::make_unique<FileChunk>(FileChunk{std::move(data), 0}));
    started = true;
    // With a mark of 1000 and 600 pending, queuing 500 sets the flag; onWriteCompleted clears it
    // and calls onDrained once pending drops below 1000.
    if (queuedBytes - totalWritten >= highWaterMark) {
        aboveHighWaterMark = true;
    }
    // Only an idle writer submits here; a busy one takes the chunk up from its next completion.
    if (idle) {
        writeNext(lock);
    }
    return true;
}

void FileWriter::writeNext(std::unique_lock<std::mutex>& lock) {
    // Stays false until the queue is found empty while the writer is still open, so no second
    // submission starts meanwhile.
    idle = false;
    if (!current) {
        if (chunks.empty()) {
            if (!closed) {
                idle = true;
                lock.unlock();
                return;
            }
            // Closed with nothing left: the file is completed.
            finish(lock);
            return;
        }
        // `current` keeps a partly written chunk across completions.
        current = std::move(chunks.front());
        chunks.pop_front();
    }
    if (!onLoopThread()) {
        // Submitted by onWakeup on the loop's thread; `idle` stays false so
        // that nobody else submits meanwhile.
        submitOnLoop = true;
        Wakeup* w = wakeup;
        if (w != nullptr) {
            std::lock_guard<std::mutex> wakeupLock(w->mutex);
            w->writer = weak_from_this();
        }
        lock.unlock();
        if (w != nullptr) {
            uv_async_send(&w->handle);
        }
        return;
    }
    // A 100 KiB chunk through a 64 KiB buffer goes out as 64 KiB, then 36 KiB.
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(buffer.size(), current->data.size() - current->offset));
    std::memcpy(buffer.data(), current->data.data() + current->offset, count);
    setBytesCountToWrite(count);
    // Keeps the writer alive while the request is in flight; the completion moves it out.
    self = weak_from_this().lock();
    int result = uv_fs_write(operation.getLoop(), &writeRequest, operation.getFile(), &writeBuffer, 1,
                             static_cast<int64_t>(totalWritten), &FileWriter::onWriteCompleted);
    if (result != 0) {
        self.reset();
        KLOG_ERROR("Unable to complete the write operation for file {}. Error: {}", operation.getPath(),
                   -result);
        abort(lock);
        return;
    }
    lock.unlock();
}

void FileWriter::onWakeup() {
    std::unique_lock<std::mutex> lock(mutex);
    // Ignores wakeups that carry no submission, such as a close request.
    if (!submitOnLoop) {
        return;
    }
    submitOnLoop = false;
    if (cancelled) {
        abort(lock);
        return;
    }
    writeNext(lock);
}

void FileWriter::onWriteCompleted(uv_fs_t* req) {
    auto* writer = static_cast<FileWriter*>(req->data);
    const ssize_t n = req->result;
    uv_fs_req_cleanup(req);
    // Holds the writer until this function returns, even if onComplete drops the owner's last
    // reference.
    auto keepAlive = std::move(writer->self);
    std::unique_lock<std::mutex> lock(writer->mutex);
    if (n < 0) {
        KLOG_ERROR("Unable to complete the write operation for file {}. Error: {}",
                   writer->operation.getPath(), -n);
        writer->abort(lock);
        return;
    }
    // A short write leaves the rest of the chunk in `current` for the next submission.
    writer->current->offset += static_cast<uint64_t>(n);
    writer->totalWritten += static_cast<uint64_t>(n);
    if (writer->current->offset >= writer->current->data.size()) {
        writer->current.reset();
    }
    if (writer->cancelled) {
        writer->abort(lock);
        return;
    }
    // Copied under the lock and called after writeNext has released it, so onDrained may call
    // write without deadlocking on the mutex.
    std::function<void()> drained;
    if (writer->aboveHighWaterMark && writer->queuedBytes - writer->totalWritten < writer->highWaterMark) {
        writer->aboveHighWaterMark = false;
        drained = writer->onDrained;
    }
    writer->writeNext(lock);
    if (drained) {
        drained();
    }
}

void FileWriter::finish(std::unique_lock<std::mutex>& lock) {
    // Reserve 4096 and write 1000: the file is cut back to 1000 bytes before it is reported.
    if (reservedBytes > totalWritten) {
        // Never report a file padded with reserved zeros as complete data.
        uv_fs_t req{};
        int result = uv_fs_ftruncate(operation.getLoop(), &req, operation.getFile(),
                                     static_cast<int64_t>(totalWritten), nullptr);
        uv_fs_req_cleanup(&req);
        if (result != 0) {
            KLOG_ERROR("Unable to cut the file {} to {} bytes. Error: {}", operation.getPath(), totalWritten,
                       -result);
            cancelled = true;
            abort(lock);
            return;
        }
    }
    operation.closeFileSync();
    complete(lock, true);
}

void FileWriter::abort(std::unique_lock<std::mutex>& lock) {
    cancelled = true;
    // Drops the queued chunks and, while the file is open, closes and unlinks it.
    discardAndRemove();
    complete(lock, false);
}

void FileWriter::complete(std::unique_lock<std::mutex>& lock, bool success) {
    // onComplete runs at most once, however many paths end the writer.
    const bool notify = !completed;
    completed = true;
    const uint64_t total = totalWritten;
    auto callback = onComplete;
    // Decided under the lock; off the loop thread the wakeup is left to the destructor.
    const bool closeWakeupHere = onLoopThread();
    lock.unlock();
    if (closeWakeupHere) {
        releaseWakeup();
    }
    // Called without the lock, so the callback may use the writer again.
    if (notify && callback) {
        callback(success, total);
    }
}

void FileWriter::discardAndRemove() {
    chunks.clear();
    if (operation.isOpen()) {
        operation.closeFileSync();
        uv_fs_t req{};
        uv_fs_unlink(operation.getLoop(), &req, operation.getPath().c_str(), nullptr);
        uv_fs_req_cleanup(&req);
    }
}

bool FileWriter::close() {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed || cancelled) {
        return false;
    }
    closed = true;
    // Only warned: finish still cuts the file to the bytes actually written.
    if (reservedBytes != 0 && reservedBytes != queuedBytes) {
        KLOG_WARN("The file {} has reserved {} bytes but only {} bytes have been queued for writing.",
                  operation.getPath(), reservedBytes, queuedBytes);
    }
    if (started) {
        // A busy writer finishes from the completion of the write in flight.
        if (idle) {
            writeNext(lock);
        }
        return true;
    }
    // Nothing was ever queued: an empty file is created and completed, or a reserved one truncated
    // to 0 bytes.
    if (!operation.isOpen() && !operation.openFileSync(O_WRONLY | O_CREAT | O_EXCL, mode)) {
        // Nothing was created: the writer ends as failed.
        cancelled = true;
        abort(lock);
        return false;
    }
    finish(lock);
    return true;
}

bool FileWriter::cancel() {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false once closed with the queue empty, even while the last piece is still being
    // written.
    if (closed && chunks.empty() && !cancelled) {
        KLOG_WARN("The file {} has already been write completely.", operation.getPath());
        return false;
    }
    if (cancelled) {
        return false;
    }
    cancelled = true;
    // Nothing in flight, so the abort happens here.
    if (!started || idle) {
        abort(lock);
    }
    // Otherwise the request in flight (or the submission on its way to the
    // loop) sees `cancelled` and aborts.
    return true;
}

uint64_t FileWriter::getPendingBytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queuedBytes - totalWritten;
}

bool FileWriter::isAboveHighWaterMark() const {
    std::lock_guard<std::mutex> lock(mutex);
    return aboveHighWaterMark;
}

void FileWriter::setHighWaterMark(uint64_t bytes, std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    // A mark of 0 becomes 1, and the flag is recomputed against the bytes now pending.
    highWaterMark = std::max<uint64_t>(bytes, 1);
    onDrained = std::move(callback);
    aboveHighWaterMark = queuedBytes - totalWritten >= highWaterMark;
}

}  // namespace KestroUtils
