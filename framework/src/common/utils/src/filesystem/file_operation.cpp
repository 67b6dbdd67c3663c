/*
 * Opens and closes the shared descriptor with libuv's synchronous calls (null callback), storing
 * it in `file` and resetting that to -1 on close; failures are logged using the negated libuv
 * result as errno.
 */
#include "utils/src/filesystem/file_operation.h"

#include <cerrno>
#include <cstring>

#include "logger/logger.h"

namespace KestroUtils {

bool FileOperation::openFileSync(int32_t flags, int32_t mode) {
    if (file != -1) {
        KLOG_WARN("The file {} is already opened.", path);
        return false;
    }
    uv_fs_t req{};
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    int result = uv_fs_open(loop, &req, path.c_str(), flags | O_CLOEXEC, mode, nullptr);
    uv_fs_req_cleanup(&req);
    if (result < 0) {
        KLOG_WARN("Unable to open file at path: {}. Error: {}.", path, std::strerror(-result));
        return false;
    }
    file = result;
    return true;
}

void FileOperation::closeFileSync() {
    uv_fs_t req{};
    int result = uv_fs_close(loop, &req, file, nullptr);
    uv_fs_req_cleanup(&req);
    if (result < 0) {
        KLOG_WARN("Close of file {} has failed. Error: {}.", path, std::strerror(-result));
    }
    file = -1;
}

}  // namespace KestroUtils
