/*
 * Reads by chaining one asynchronous uv_fs_read at a time into a single chunk buffer: start opens
 * the file and issues the first read, onReadCompleted hands each chunk to onData and issues the
 * next, and finish reports the end through onEnd. While a read is pending, `self` holds a shared
 * reference so the reader cannot be destroyed under libuv; finish drops it only after onEnd
 * returns.
 */
#include "utils/src/filesystem/file_reader.h"

#include <fcntl.h>

#include <cstring>

#include "logger/logger.h"

namespace KestroUtils {

FileReader::FileReader(uv_loop_t* loop, std::string path, OnData onData, OnEnd onEnd, size_t chunkSize)
    : operation(loop, std::move(path)),
      onData(std::move(onData)),
      onEnd(std::move(onEnd)),
      buffer(chunkSize, 0) {
    // Lets the static callback find this reader from the request.
    readRequest.data = this;
    readBuffer =
        uv_buf_init(reinterpret_cast<char*>(buffer.data()), static_cast<unsigned int>(buffer.size()));
}

bool FileReader::start() {
    if (operation.isOpen()) {
        KLOG_WARN("The file {} is already being read.", operation.getPath());
        return false;
    }
    if (!operation.openFileSync(O_RDONLY, 0)) {
        return false;
    }
    if (readNext() != 0) {
        // Nothing will call back: report the end now so the owner is not left waiting.
        operation.closeFileSync();
        finish(false);
    }
    return true;
}

int FileReader::readNext() {
    // Empty when the reader is not owned by a shared_ptr.
    self = weak_from_this().lock();
    // Offset -1 reads from the current file position, so each chunk follows the previous one.
    int result = uv_fs_read(operation.getLoop(), &readRequest, operation.getFile(), &readBuffer, 1, -1,
                            &FileReader::onReadCompleted);
    if (result != 0) {
        self.reset();
    }
    return result;
}

void FileReader::close() {
    if (operation.isOpen()) {
        operation.closeFileSync();
    }
}

void FileReader::finish(bool success) {
    // The moved reference keeps the reader alive until onEnd has run, even if onEnd drops the
    // owner's last reference.
    auto keepAlive = std::move(self);
    if (onEnd) {
        onEnd(success);
    }
}

void FileReader::onReadCompleted(uv_fs_t* req) {
    auto* reader = static_cast<FileReader*>(req->data);
    const ssize_t n = req->result;
    uv_fs_req_cleanup(req);
    // close() ran while this read was pending: its result is discarded.
    if (!reader->operation.isOpen()) {
        reader->finish(false);
        return;
    }
    if (n < 0) {
        KLOG_WARN("Unable to read file {}. Error: {}.", reader->operation.getPath(),
                  std::strerror(static_cast<int>(-n)));
        reader->operation.closeFileSync();
        reader->finish(false);
        return;
    }
    if (n == 0) {
        reader->operation.closeFileSync();
        reader->finish(true);
        return;
    }
    // Without an onData callback the reading goes on to the end of the file.
    bool more = reader->onData ? reader->onData(reader->buffer.data(), static_cast<uint64_t>(n)) : true;
    if (more && reader->operation.isOpen()) {
        auto keepAlive = std::move(reader->self);  // readNext takes a new reference
        if (reader->readNext() != 0) {
            reader->operation.closeFileSync();
            reader->finish(false);
        }
        return;
    }
    reader->close();
    reader->finish(false);
}

}  // namespace KestroUtils
