/*
 * FakeTransferChannel implements a transfer channel over an in-memory remote disk, a map from path
 * to RemoteEntry guarded by m_Mutex. The SFTP-style calls read and change that map directly on the
 * calling thread. Queued copies wait in m_Held. Work that ends a copy goes to m_Work and is run by
 * OnWake on the libuv loop that start attached the async handle to. run takes a copy out of
 * m_Held, writes its bytes on the target side, and reports start, one half-way progress and the
 * end. stop reports every held copy as Cancelled, drops queued work and closes the handle. After
 * that, post discards anything sent to it.
 */
#include "fake_channel_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace KestroTest {

// The four channel callbacks go to the base class. Only onSessionStarted is kept here, for start
// to call.
FakeTransferChannel::FakeTransferChannel(QOZ::FileTransferManager::ChannelCallbacks callbacks)
    : FileTransferChannel(std::move(callbacks.onNotification), std::move(callbacks.onStarted),
                          std::move(callbacks.onProgress), std::move(callbacks.onEnded)),
      m_OnSession(std::move(callbacks.onSessionStarted)) {}

FakeTransferChannel::~FakeTransferChannel() = default;

// The handle is heap-allocated because it must outlive start; stop's close callback deletes it.
// m_Wake is set only after uv_async_init, so post never signals a handle that is not initialised.
bool FakeTransferChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    auto* wake = new uv_async_t;
    wake->data = this;
    uv_async_init(loop, wake, OnWake);
    {
        std::lock_guard lock(m_Mutex);
        m_Wake = wake;
    }
    // The state is Running before the session callback fires, so that callback sees a running
    // channel.
    setState(m_State, State::Running);
    if (m_OnSession) {
        m_OnSession(true);
    }
    return true;
}

// Held copies are swapped out under the lock and reported outside it, because the ended callback
// may call methods that take the non-recursive m_Mutex. Clearing m_Wake makes later post calls
// no-ops.
bool FakeTransferChannel::stop() {
    setState(m_State, State::Stopping);
    std::vector<FileTransferTransaction> held;
    uv_async_t* wake = nullptr;
    {
        std::lock_guard lock(m_Mutex);
        held.swap(m_Held);
        m_Work.clear();
        wake = m_Wake;
        m_Wake = nullptr;  // no more wake-ups from other threads
    }
    for (const auto& transaction : held) {
        TransferResult result;
        result.transaction = transaction;
        result.status = FileTransferStatus::Cancelled;
        notifyTransferEnded(result);
    }
    if (wake != nullptr) {
        // libuv needs handle memory valid until the close callback, so deletion waits until then.
        uv_close(reinterpret_cast<uv_handle_t*>(wake),
                 [](uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); });
    }
    setState(m_State, State::Stopped);
    return true;
}

// The lock covers both the push and uv_async_send, so stop cannot clear and close the handle
// between them. Work posted before start or after stop is dropped.
void FakeTransferChannel::post(std::function<void()> work) {
    std::lock_guard lock(m_Mutex);
    if (m_Wake == nullptr) {
        return;
    }
    m_Work.push_back(std::move(work));
    uv_async_send(m_Wake);
}

// libuv can fold several sends into one callback, so the whole queue is drained each time. Items
// run outside the lock because run takes m_Mutex itself.
void FakeTransferChannel::OnWake(uv_async_t* handle) {
    auto* self = static_cast<FakeTransferChannel*>(handle->data);
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(self->m_Mutex);
        work.swap(self->m_Work);
    }
    for (auto& item : work) {
        item();
    }
}

// A copy no longer in m_Held returns at once, because a cancel, complete or stop already ended it.
// This keeps each copy to one ended report.
void FakeTransferChannel::run(const FileTransferTransaction& transaction, FileTransferStatus status) {
    {
        std::lock_guard lock(m_Mutex);
        const auto found = std::find(m_Held.begin(), m_Held.end(), transaction);
        if (found == m_Held.end()) {
            return;
        }
        m_Held.erase(found);
    }
    uint64_t size = 0;
    if (transaction.direction == FileTransferDirection::LocalToRemote) {
        std::error_code error;
        // The non-throwing overload is used, so a missing local file counts as size 0.
        size = std::filesystem::file_size(transaction.localPath, error);
        if (error) {
            size = 0;
        }
        // The remote entry is written only if the copy succeeded or had bytes. A failed copy of an
        // empty or missing file leaves nothing behind, while a failed non-empty copy leaves a
        // partial entry.
        if (status == FileTransferStatus::Succeed || size > 0) {
            putRemote(transaction.remotePath.string(), RemoteEntry{false, size, 0644});
        }
    } else {
        {
            std::lock_guard lock(m_Mutex);
            const auto found = m_Remote.find(transaction.remotePath.string());
            size = found == m_Remote.end() ? 0 : found->second.size;
        }
        // A download writes size bytes of 'x', so a 5-byte "/vm/x.bin" becomes "xxxxx". A failed
        // 10-byte copy still leaves its 10 bytes at the local path.
        if (status == FileTransferStatus::Succeed || size > 0) {
            std::ofstream(transaction.localPath) << std::string(size, 'x');
        }
    }
    notifyTransferStarted(transaction, size);
    notifyTransferProgress(transaction, 50, size / 2);
    TransferResult result;
    result.transaction = transaction;
    result.status = status;
    result.totalBytes = size;
    // Success reports all bytes, while any other status reports half. For size 10 that is 10 or 5.
    result.transferredBytes = status == FileTransferStatus::Succeed ? size : size / 2;
    notifyTransferEnded(result);
}

// A taken target is refused with Failure, which is what the conflict-free rename search needs
// before it tries another number.
SftpError FakeTransferChannel::rename(const std::string& from, const std::string& to) {
    std::lock_guard lock(m_Mutex);
    const auto source = m_Remote.find(from);
    if (source == m_Remote.end()) {
        return SftpError::NoSuchFile;
    }
    if (m_Remote.count(to) != 0) {
        return SftpError::Failure;  // like OpenSSH: an existing target is refused
    }
    // The entry is copied to the new key before the old one is erased. Inserting into a std::map
    // does not invalidate source.
    m_Remote[to] = source->second;
    m_Remote.erase(from);
    return SftpError::Successful;
}

SftpError FakeTransferChannel::removeFile(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    return m_Remote.erase(path) != 0 ? SftpError::Successful : SftpError::NoSuchFile;
}

SftpError FakeTransferChannel::stat(const std::string& path, uv_stat_t& status) {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Remote.find(path);
    if (found == m_Remote.end()) {
        return SftpError::NoSuchFile;
    }
    status = uv_stat_t{};
    // The POSIX type bits for a directory (0040000) or a regular file (0100000) are combined with
    // the stored mode. A folder with 04755 gives 0044755.
    status.st_mode = (found->second.folder ? 0040000 : 0100000) | found->second.mode;
    status.st_size = found->second.size;
    return SftpError::Successful;
}

SftpError FakeTransferChannel::exists(const std::string& path, bool& exists) {
    std::lock_guard lock(m_Mutex);
    exists = m_Remote.count(path) != 0;
    return SftpError::Successful;
}

SftpError FakeTransferChannel::createDirectory(const std::string& path, uint16_t mode) {
    std::lock_guard lock(m_Mutex);
    if (m_Remote.count(path) != 0) {
        return SftpError::FileAlreadyExists;
    }
    m_Remote[path] = RemoteEntry{true, 0, mode};
    return SftpError::Successful;
}

SftpError FakeTransferChannel::removeDirectory(const std::string& path) {
    // This deletes only the folder's own entry; entries under it stay in the map.
    return removeFile(path);
}

// Every request is recorded in m_Listed, including failures. A path marked by failListing fails
// with PermissionDenied before the listing lookup. Listed names are appended to what the caller's
// Directory already holds.
SftpError FakeTransferChannel::readDirectory(const std::string& path, Directory& directory) {
    std::lock_guard lock(m_Mutex);
    m_Listed.push_back(path);
    if (m_FailedListings.count(path) != 0) {
        return SftpError::PermissionDenied;
    }
    const auto found = m_Listings.find(path);
    if (found == m_Listings.end()) {
        return SftpError::NoSuchFile;
    }
    directory.files.insert(directory.files.end(), found->second.files.begin(), found->second.files.end());
    directory.subdirectories.insert(directory.subdirectories.end(), found->second.subdirectories.begin(),
                                    found->second.subdirectories.end());
    return SftpError::Successful;
}

SftpError FakeTransferChannel::getTransferProgress(const FileTransferTransaction&, int32_t& percent) {
    percent = 0;
    return SftpError::Successful;
}

bool FakeTransferChannel::hasOngoingTransfers() {
    std::lock_guard lock(m_Mutex);
    return !m_Held.empty();
}

// A copy is refused if its local or remote path was passed to refuse, or if an equal transaction
// is already held.
bool FakeTransferChannel::canQueue(const FileTransferTransaction& transaction) {
    std::lock_guard lock(m_Mutex);
    return m_Refused.count(transaction.localPath.string()) == 0 &&
           m_Refused.count(transaction.remotePath.string()) == 0 &&
           std::find(m_Held.begin(), m_Held.end(), transaction) == m_Held.end();
}

// Copies are held before m_OnQueued runs, so a test that wakes on "queued" finds them in held().
// In auto mode each copy is then posted to end with Succeed.
void FakeTransferChannel::addToQueue(const std::vector<FileTransferTransaction>& transactions) {
    {
        std::lock_guard lock(m_Mutex);
        m_Held.insert(m_Held.end(), transactions.begin(), transactions.end());
    }
    if (m_OnQueued) {
        m_OnQueued();
    }
    if (m_AutoComplete) {
        for (const auto& transaction : transactions) {
            post([this, transaction] { run(transaction, FileTransferStatus::Succeed); });
        }
    }
}

bool FakeTransferChannel::canCancel(const FileTransferTransaction& transaction) {
    std::lock_guard lock(m_Mutex);
    return std::find(m_Held.begin(), m_Held.end(), transaction) != m_Held.end();
}

void FakeTransferChannel::addToCancel(const std::vector<FileTransferTransaction>& transactions) {
    // Each cancel is posted to the loop. run ignores any copy that has already ended.
    for (const auto& transaction : transactions) {
        post([this, transaction] { run(transaction, FileTransferStatus::Cancelled); });
    }
}

void FakeTransferChannel::refuse(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    m_Refused.insert(path);
}

void FakeTransferChannel::putRemote(const std::string& path, RemoteEntry entry) {
    std::lock_guard lock(m_Mutex);
    m_Remote[path] = entry;
}

void FakeTransferChannel::putListing(const std::string& path, Directory listing) {
    std::lock_guard lock(m_Mutex);
    m_Listings[path] = std::move(listing);
}

void FakeTransferChannel::failListing(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    m_FailedListings.insert(path);
}

bool FakeTransferChannel::hasRemote(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    return m_Remote.count(path) != 0;
}

uint32_t FakeTransferChannel::remoteMode(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    const auto found = m_Remote.find(path);
    // A path not on the remote disk reads as mode 0.
    return found == m_Remote.end() ? 0 : found->second.mode;
}

// Returns a copy, so the caller can iterate without holding m_Mutex.
std::vector<FileTransferTransaction> FakeTransferChannel::held() {
    std::lock_guard lock(m_Mutex);
    return m_Held;
}

void FakeTransferChannel::complete(const FileTransferTransaction& transaction, FileTransferStatus status) {
    post([this, transaction, status] { run(transaction, status); });
}

std::vector<std::string> FakeTransferChannel::listed() {
    std::lock_guard lock(m_Mutex);
    return m_Listed;
}

}  // namespace KestroTest
