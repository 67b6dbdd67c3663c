// The copies of SftpClientChannel: examining, queueing, opening, copying,
// cancelling and ending transactions.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "filetransfer/src/sftp/sftp_client_channel.h"
#include "filetransfer/src/sftp/sftp_file_reader.h"
#include "logger/logger.h"
#include "utils/src/filesystem/file_reader.h"
#include "utils/src/filesystem/file_writer.h"

// Download chunks pause on the pool thread while the local writer is behind.
struct SftpClientChannel::DrainGate {
    // Held both by a pool thread waiting in the download data callback and by notify.
    std::mutex mutex;
    std::condition_variable drained;
    // Taking the mutex before notify_all means a waiter that has just tested its predicate under
    // the lock is already waiting and gets the wake.
    void notify() {
        std::lock_guard lock(mutex);
        drained.notify_all();
    }
};

namespace {

uint64_t Percent(uint64_t transferred, uint64_t size) {
    // An empty file counts as complete. Otherwise the result is rounded down: 50 of 200 bytes
    // gives 25.
    return size == 0 ? 100 : transferred * 100 / size;
}

uint64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    // Measured on the monotonic clock, so a change of the wall clock does not affect the elapsed
    // time.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

bool Remove(std::vector<FileTransferTransaction>& list, const FileTransferTransaction& transaction) {
    // Only the first equal entry is erased.
    const auto found = std::find(list.begin(), list.end(), transaction);
    if (found == list.end()) {
        return false;
    }
    list.erase(found);
    return true;
}

bool Contains(const std::vector<FileTransferTransaction>& list, const FileTransferTransaction& transaction) {
    return std::find(list.begin(), list.end(), transaction) != list.end();
}

}  // namespace

// Refused while the transaction has a session (examined, queued or active) or is still waiting
// unexamined in m_New. The two lists are checked one after the other, each under its own lock.
bool SftpClientChannel::canQueue(const FileTransferTransaction& transaction) {
    {
        std::lock_guard table(m_TableMutex);
        if (m_FileSessions.count(transaction) != 0) {
            return false;
        }
    }
    std::lock_guard list(m_NewMutex);
    return !Contains(m_New, transaction);
}

// Appended as given; the loop thread examines them when the write handle fires.
void SftpClientChannel::addToQueue(const std::vector<FileTransferTransaction>& transactions) {
    {
        std::lock_guard list(m_NewMutex);
        m_New.insert(m_New.end(), transactions.begin(), transactions.end());
    }
    scheduleWrite();
}

// Cancellable in the same states in which canQueue refuses.
bool SftpClientChannel::canCancel(const FileTransferTransaction& transaction) {
    {
        std::lock_guard table(m_TableMutex);
        if (m_FileSessions.count(transaction) != 0) {
            return true;
        }
    }
    std::lock_guard list(m_NewMutex);
    return Contains(m_New, transaction);
}

// Cancels are only collected here; executeCancel applies them on the loop thread.
void SftpClientChannel::addToCancel(const std::vector<FileTransferTransaction>& transactions) {
    {
        std::lock_guard list(m_CancelMutex);
        m_Cancel.insert(m_Cancel.end(), transactions.begin(), transactions.end());
    }
    scheduleCancel();
}

// Example: 3 MB of a 4 MB file gives 75.
SftpError SftpClientChannel::getTransferProgress(const FileTransferTransaction& transaction,
                                                 int32_t& percent) {
    std::lock_guard table(m_TableMutex);
    const auto found = m_FileSessions.find(transaction);
    if (found == m_FileSessions.end()) {
        return SftpError::NoSuchTransaction;
    }
    percent = static_cast<int32_t>(Percent(found->second.transferred, found->second.size));
    return SftpError::Successful;
}

bool SftpClientChannel::hasOngoingTransfers() {
    std::lock_guard table(m_TableMutex);
    return !m_FileSessions.empty();
}

// Drains m_New in order on the loop thread. An upload needs a regular local file; a download needs
// a successful remote stat through the channel. Good entries move to m_Queued with a session
// holding mode and size. Failed ones get no session and are reported as started with size 0, then
// as ended with UnknownError. Every report is sent after the locks are released.
void SftpClientChannel::enqueueNewTransactions() {
    std::vector<std::pair<FileTransferTransaction, uint64_t>> started;
    std::vector<FileTransferTransaction> failed;
    {
        // Lock order here is new list, queued list, then table.
        std::lock_guard newList(m_NewMutex);
        std::lock_guard queuedList(m_QueuedMutex);
        while (!m_New.empty()) {
            const FileTransferTransaction transaction = m_New.front();
            m_New.erase(m_New.begin());
            uv_stat_t status{};
            bool ok = false;
            if (transaction.direction == FileTransferDirection::LocalToRemote) {
                // The local stat is copied into the same uv_stat_t fields that the remote stat
                // fills, so both directions go on alike.
                struct stat local {};
                ok = ::stat(transaction.localPath.c_str(), &local) == 0 && S_ISREG(local.st_mode);
                status.st_mode = local.st_mode;
                status.st_size = static_cast<uint64_t>(local.st_size);
            } else {
                ok = stat(transaction.remotePath.string(), status) == SftpError::Successful;
            }
            if (!ok) {
                KLOG_ERROR("Unable to get stat infos for transaction: {}", transaction.toString());
                started.emplace_back(transaction, 0);
                failed.push_back(transaction);
                continue;
            }
            m_Queued.push_back(transaction);
            started.emplace_back(transaction, status.st_size);
            std::lock_guard table(m_TableMutex);
            auto& session = m_FileSessions[transaction];
            session.mode = status.st_mode;
            session.size = status.st_size;
        }
    }
    // Each examined transaction, failed ones included, gets its started report before any ended
    // report.
    for (const auto& [transaction, size] : started) {
        notifyTransferStarted(transaction, size);
    }
    for (const auto& transaction : failed) {
        notifyTransferEnded({transaction, FileTransferStatus::UnknownError, 0, 0, 0});
    }
}

// Starts queued copies on the loop thread while fewer than kMaxConcurrentCopies are active. Each
// remote file is opened under the session lock and handed to initUpload or initDownload. A copy
// that fails to start is collected and, after the queued lock is released, its session is removed
// and its end is reported with the file size as total.
void SftpClientChannel::processQueuedTransactions() {
    std::vector<PendingEnd> ends;
    {
        std::lock_guard queuedList(m_QueuedMutex);
        {
            std::lock_guard active(m_ActiveMutex);
            if (m_Active.size() >= kMaxConcurrentCopies) {
                return;
            }
        }
        while (!m_Queued.empty()) {
            const FileTransferTransaction transaction = m_Queued.front();
            m_Queued.erase(m_Queued.begin());
            uint64_t size = 0;
            uint64_t mode = 0;
            {
                std::lock_guard table(m_TableMutex);
                const auto found = m_FileSessions.find(transaction);
                if (found == m_FileSessions.end()) {
                    KLOG_ERROR("Unable to find session for transaction: {}", transaction.toString());
                    ends.push_back({transaction, FileTransferStatus::UnknownError, 0});
                    continue;
                }
                // Set when the copy is opened, so the reported elapsed time leaves out the wait in
                // the queue.
                found->second.startTime = std::chrono::steady_clock::now();
                size = found->second.size;
                mode = found->second.mode;
            }
            const bool upload = transaction.direction == FileTransferDirection::LocalToRemote;
            sftp_file file = nullptr;
            {
                std::lock_guard session(m_SessionMutex);
                if (m_Sftp != nullptr) {
                    // Only permission bits travel: no set-id or sticky bit.
                    file = sftp_open(m_Sftp, transaction.remotePath.c_str(),
                                     upload ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY,
                                     static_cast<mode_t>(mode & 0777));
                }
                if (file == nullptr) {
                    // Read while the session lock is still held, so no other call can replace the
                    // session's last error first.
                    const int code = lastSftpError();
                    const FileTransferStatus status = toFileTransferStatus(code);
                    KLOG_ERROR("sftp_open of {} failed : {} (SFTP error: {})",
                               transaction.remotePath.string(), FileTransferStatusLogName(status), code);
                    ends.push_back({transaction, status, size});
                    continue;
                }
            }
            // Both init functions close the remote file on their own failure paths; only the end
            // is recorded here.
            const FileTransferStatus status =
                upload ? initUpload(transaction, size, file) : initDownload(transaction, size, mode, file);
            if (status != FileTransferStatus::Succeed) {
                ends.push_back({transaction, status, size});
                continue;
            }
            std::lock_guard active(m_ActiveMutex);
            bool stillOpen = false;
            {
                std::lock_guard table(m_TableMutex);
                stillOpen = m_FileSessions.count(transaction) != 0;
            }
            // An empty download already ended inside initDownload.
            if (stillOpen) {
                m_Active.push_back(transaction);
            }
            // The rest stays in m_Queued until an ended copy calls scheduleQueuedProcessing.
            if (m_Active.size() >= kMaxConcurrentCopies) {
                break;
            }
        }
        if (!m_Queued.empty()) {
            KLOG_INFO("Max number of concurrent transfers reached, waiting for one to finish");
        }
    }
    for (const auto& end : ends) {
        removeFileSession(end.transaction);
        notifyTransferEnded({end.transaction, end.status, 0, end.total, 0});
    }
    // Only an ended copy can make a stopping channel idle, so the check is skipped otherwise.
    if (!ends.empty()) {
        closeSessionWhenIdle();
    }
}

// Holds the session lock while setting the remote size and starting the local FileReader. Each
// chunk is written by onFileSessionReadChunk, and the reader's end goes to onFileSessionEnded with
// the remote file. Both callbacks hold the channel only weakly: once it is gone, the chunk
// callback returns false and the end callback does nothing.
FileTransferStatus SftpClientChannel::initUpload(const FileTransferTransaction& transaction, uint64_t size,
                                                 sftp_file_struct* file) {
    std::unique_lock session(m_SessionMutex);
    if (size > 0) {
        sftp_attributes_struct attributes{};
        // Setting the remote size first is treated as the space check: any failure is reported as
        // NotEnoughSpace. An empty file skips it.
        attributes.flags = SSH_FILEXFER_ATTR_SIZE;
        attributes.size = size;
        const int rc = sftp_setstat(m_Sftp, transaction.remotePath.c_str(), &attributes);
        if (rc < 0) {
            KLOG_ERROR("Not enough space available to transfer file {} ({} kB). Error code: {}.",
                       transaction.remotePath.string(), static_cast<double>(size) / 1000.0, rc);
            sftp_close(file);
            return FileTransferStatus::NotEnoughSpace;
        }
    }
    auto reader = std::make_shared<KestroUtils::FileReader>(
        m_Loop, transaction.localPath.string(),
        [weakSelf = weak_from_this(), this, transaction, file](const uint8_t* data, uint64_t count) {
            const auto self = weakSelf.lock();
            return self && onFileSessionReadChunk(transaction, file, data, count);
        },
        [weakSelf = weak_from_this(), this, transaction, file](bool success) {
            if (const auto self = weakSelf.lock()) {
                onFileSessionEnded(transaction, file, success);
            }
        },
        kTransferChunkSize);
    KLOG_INFO("start to read file {} ({} kB)", transaction.localPath.string(),
              static_cast<double>(size) / 1000.0);
    if (!reader->start()) {
        KLOG_ERROR("failed to start file reader {}", transaction.localPath.string());
        sftp_close(file);
        return FileTransferStatus::LocalReadingError;
    }
    // The session lock is released before the table lock is taken.
    session.unlock();
    std::lock_guard table(m_TableMutex);
    m_FileSessions[transaction].localReader = std::move(reader);
    return FileTransferStatus::Succeed;
}

// Runs for each chunk read from the local file. sftp_write may accept fewer bytes than asked, so
// it loops until the chunk is written, taking the session lock per call so other copies can
// interleave. On error the mapped status is recorded only while the copy is InProgress (Succeed
// becomes UnknownError), and false ends the reader.
bool SftpClientChannel::onFileSessionReadChunk(const FileTransferTransaction& transaction,
                                               sftp_file_struct* file, const uint8_t* data, uint64_t size) {
    uint64_t written = 0;
    while (written < size) {
        std::unique_lock session(m_SessionMutex);
        const ssize_t count = m_Sftp == nullptr ? -1 : sftp_write(file, data + written, size - written);
        if (count < 0) {
            const int code = lastSftpError();
            KLOG_ERROR("sftp write failed: {} (SFTP error: {})",
                       FileTransferStatusLogName(toFileTransferStatus(code)),
                       SftpErrorName(toSftpError(code)));
            session.unlock();
            FileTransferStatus status = toFileTransferStatus(code);
            if (status == FileTransferStatus::Succeed) {
                status = FileTransferStatus::UnknownError;
            }
            setSessionStatusIfInProgress(transaction, status);
            return false;
        }
        session.unlock();
        written += static_cast<uint64_t>(count);
        addTransferredBytes(transaction, static_cast<uint64_t>(count));
    }
    return true;
}

// Sends at most one progress report per whole-percent step. With size 1000, going from 10 to 14
// bytes keeps 1% and sends nothing. The report goes out after the table lock is released.
void SftpClientChannel::addTransferredBytes(const FileTransferTransaction& transaction, uint64_t count) {
    uint64_t percent = 0;
    uint64_t transferred = 0;
    {
        std::lock_guard table(m_TableMutex);
        const auto found = m_FileSessions.find(transaction);
        if (found == m_FileSessions.end()) {
            return;
        }
        FileSession& session = found->second;
        session.transferred += count;
        percent = Percent(session.transferred, session.size);
        if (percent <= session.lastReportedPercent) {
            return;
        }
        session.lastReportedPercent = percent;
        transferred = session.transferred;
    }
    notifyTransferProgress(transaction, static_cast<int32_t>(percent), transferred);
}

// The first final status stays: a Cancelled set by executeCancel is not overwritten by a later
// failure.
void SftpClientChannel::setSessionStatusIfInProgress(const FileTransferTransaction& transaction,
                                                     FileTransferStatus status) {
    std::lock_guard table(m_TableMutex);
    const auto found = m_FileSessions.find(transaction);
    if (found != m_FileSessions.end() && found->second.status == FileTransferStatus::InProgress) {
        found->second.status = status;
    }
}

// Starts a download. An existing local path, symbolic links included since lstat does not follow
// them, is refused. An empty file is created and ended at once. Otherwise space is reserved, and
// an SftpFileReader feeds the FileWriter while a DrainGate slows it to the disk's pace. The
// writer's end reports the copy through onFileSessionEnded, but only while armed is true.
FileTransferStatus SftpClientChannel::initDownload(const FileTransferTransaction& transaction, uint64_t size,
                                                   uint64_t mode, sftp_file_struct* file) {
    // A download never replaces what is already on the local disk.
    struct stat existing {};
    if (::lstat(transaction.localPath.c_str(), &existing) == 0) {
        std::lock_guard session(m_SessionMutex);
        KLOG_ERROR("Local file {} already exists", transaction.localPath.string());
        sftp_close(file);
        return FileTransferStatus::InvalidPath;
    }
    // The writer's end reports the copy only once the copy is under way:
    // a writer given up while preparing is reported by the caller instead.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    // The remote side never chooses special bits for a file we create.
    auto writer = std::make_shared<KestroUtils::FileWriter>(
        m_Loop, transaction.localPath.string(), static_cast<int32_t>(mode & 0777),
        [weakSelf = weak_from_this(), this, transaction, armed](bool success, uint64_t) {
            const auto self = weakSelf.lock();
            if (self && armed->load()) {
                onFileSessionEnded(transaction, nullptr, success);
            }
        },
        kTransferChunkSize);
    // An empty file needs no remote read, so the remote file is closed at once.
    if (size == 0) {
        armed->store(true);
        {
            std::lock_guard session(m_SessionMutex);
            sftp_close(file);
        }
        {
            std::lock_guard table(m_TableMutex);
            // Stored before close so that onFileSessionEnded, run from the writer's end, finds the
            // session and its writer.
            m_FileSessions[transaction].localWriter = writer;
        }
        // Creates the empty file and ends the copy before returning.
        if (!writer->close()) {
            // close already ended the session as failed when it reported.
            setSessionStatusIfInProgress(transaction, FileTransferStatus::UnknownError);
        }
        return FileTransferStatus::Succeed;
    }
    // On failure the writer is cancelled while still unarmed, so its end reports nothing and the
    // caller reports NotEnoughSpace.
    if (!writer->reserveSpace(size)) {
        std::lock_guard session(m_SessionMutex);
        KLOG_ERROR("Unable to reserve space locally for file {}", transaction.localPath.string());
        sftp_close(file);
        writer->cancel();
        return FileTransferStatus::NotEnoughSpace;
    }
    auto drain = std::make_shared<DrainGate>();
    writer->setHighWaterMark(kDownloadHighWaterMark, [drain] { drain->notify(); });
    // Weak pointers keep the reader's callbacks from keeping the writer and the gate alive; the
    // session table owns them.
    std::weak_ptr<KestroUtils::FileWriter> weakWriter = writer;
    std::weak_ptr<DrainGate> weakDrain = drain;
    auto reader = std::make_shared<SftpFileReader>(
        m_Loop, size,
        [weakSelf = weak_from_this(), this,
         file](const std::function<void(sftp_session_struct*, sftp_file_struct*)>& run) {
            const auto self = weakSelf.lock();
            // A gone channel gets nullptrs, so readLoop ends with SSH_FX_NO_CONNECTION.
            if (!self) {
                run(nullptr, nullptr);
                return;
            }
            std::lock_guard session(m_SessionMutex);
            // With no session the file is passed as nullptr too, so a closed session is never read
            // from.
            run(m_Sftp, m_Sftp == nullptr ? nullptr : file);
        },
        [weakSelf = weak_from_this(), this, transaction, weakWriter, weakDrain](std::vector<uint8_t> chunk) {
            const auto self = weakSelf.lock();
            const auto writer = weakWriter.lock();
            if (!self) {
                return;
            }
            if (!writer) {
                KLOG_ERROR("FileWriter is no longer available.");
                return;
            }
            const uint64_t length = chunk.size();
            // A refused chunk is dropped and not counted; the byte count stays short.
            if (!writer->write(std::move(chunk))) {
                return;
            }
            addTransferredBytes(transaction, length);
            // Hold back the next read while the disk is behind; the wait is
            // bounded so that a stuck disk cannot hold a pool thread for ever.
            if (const auto drain = weakDrain.lock()) {
                std::unique_lock lock(drain->mutex);
                // Returns as soon as the writer is below the mark, or after the timeout, so the
                // loop then reads on anyway.
                drain->drained.wait_for(lock, std::chrono::seconds(kSftpSessionTimeoutSeconds),
                                        [&] { return !writer->isAboveHighWaterMark(); });
            }
        },
        [weakSelf = weak_from_this(), this, transaction, weakWriter, size, file](int32_t status,
                                                                                 uint64_t bytesRead) {
            // A channel already gone took its session, and this file, with it.
            const auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            // On the loop thread. A failed read or a short count ends the copy as
            // RemoteReadingError, set only while InProgress so a cancellation stays: for example,
            // a stop after 65536 bytes of a 1 MiB file. The writer is then cancelled; otherwise it
            // is closed.
            closeRemoteFile(file);
            --m_RunningRemoteReaders;
            if (const auto writer = weakWriter.lock()) {
                if (status != 0 || bytesRead != size) {
                    setSessionStatusIfInProgress(transaction, FileTransferStatus::RemoteReadingError);
                    writer->cancel();
                } else {
                    writer->close();
                }
            }
            // Runs after the counter drops, so a stopping channel can close its session once the
            // last reader is done.
            closeSessionWhenIdle();
        });
    {
        std::lock_guard table(m_TableMutex);
        auto& session = m_FileSessions[transaction];
        session.localWriter = writer;
        session.remoteReader = reader;
        session.drain = drain;
    }
    // Raised before the start so that closeSessionWhenIdle never sees zero while this reader can
    // still run.
    ++m_RunningRemoteReaders;
    armed->store(true);
    if (!reader->startReading()) {
        // Disarmed so the writer's cancel below reports nothing; the caller reports
        // RemoteReadingError.
        armed->store(false);
        --m_RunningRemoteReaders;
        {
            std::lock_guard session(m_SessionMutex);
            KLOG_ERROR("Unable to read remote file {} through SFTP.", transaction.remotePath.string());
            sftp_close(file);
        }
        {
            std::lock_guard table(m_TableMutex);
            auto& session = m_FileSessions[transaction];
            session.localWriter.reset();
            session.remoteReader.reset();
        }
        writer->cancel();
        return FileTransferStatus::RemoteReadingError;
    }
    return FileTransferStatus::Succeed;
}

void SftpClientChannel::closeRemoteFile(sftp_file_struct* file) {
    std::lock_guard session(m_SessionMutex);
    // With no session the handle is not passed to sftp_close.
    if (file != nullptr && m_Sftp != nullptr) {
        sftp_close(file);
    }
}

// Ends one copy. It closes the remote file when one is given, copies the session and picks the
// final status. It removes the copy from the table and the active list, then reports it with
// elapsed time, size and bytes transferred. A failure with a lost connection stops the whole
// channel; otherwise the freed slot lets queued copies start.
void SftpClientChannel::onFileSessionEnded(const FileTransferTransaction& transaction, sftp_file_struct* file,
                                           bool success) {
    {
        std::lock_guard session(m_SessionMutex);
        KLOG_INFO("end of {} file {}: {}",
                  transaction.direction == FileTransferDirection::LocalToRemote ? "read" : "write",
                  transaction.localPath.string(), success ? "success" : "failed");
        if (file != nullptr && m_Sftp != nullptr) {
            sftp_close(file);
        }
    }
    FileSession ended;
    {
        std::lock_guard table(m_TableMutex);
        const auto found = m_FileSessions.find(transaction);
        if (found == m_FileSessions.end()) {
            KLOG_ERROR("Unable to retrieve session for transaction: {}", transaction.toString());
            return;
        }
        ended = found->second;
    }
    // Success wins over any recorded status; a failure keeps what was recorded, such as Cancelled.
    FileTransferStatus status = success ? FileTransferStatus::Succeed : ended.status;
    if (status == FileTransferStatus::InProgress) {
        // A failure nobody recorded: the reading side of an upload, the
        // writing side of a download.
        status = transaction.direction == FileTransferDirection::LocalToRemote
                     ? FileTransferStatus::LocalReadingError
                     : FileTransferStatus::UnknownError;
    }
    // `ended` is a copy, but remoteReader is a shared_ptr, so stop reaches the live reader.
    if (!success && ended.remoteReader) {
        // The local side gave up: no more remote reads for this copy.
        ended.remoteReader->stop();
    }
    removeFileSession(transaction);
    {
        std::lock_guard active(m_ActiveMutex);
        Remove(m_Active, transaction);
    }
    notifyTransferEnded({transaction, status, ElapsedMs(ended.startTime), ended.size, ended.transferred});
    // The connection is checked only after a failure while Running, so a cancel during stop does
    // not lead here.
    if (!success && m_State.load() == State::Running && connectionLost()) {
        // Without a connection every other copy would fail one by one: end
        // them all now and stop the channel.
        KLOG_ERROR("Connection to {}:{} lost, ending every transfer", m_Host, m_Port);
        m_ConnectionLost = true;
        stop();
        return;
    }
    scheduleQueuedProcessing();
    closeSessionWhenIdle();
}

bool SftpClientChannel::connectionLost() {
    std::lock_guard session(m_SessionMutex);
    return m_Ssh == nullptr || ssh_is_connected(m_Ssh) == 0;
}

void SftpClientChannel::removeFileSession(const FileTransferTransaction& transaction) {
    std::lock_guard table(m_TableMutex);
    m_FileSessions.erase(transaction);
}

// The session is closed only when no copy, no unexamined transaction and no remote reader is left,
// and the channel is stopping or stopped. Lock order is new list, then table.
void SftpClientChannel::closeSessionWhenIdle() {
    std::lock_guard newList(m_NewMutex);
    bool idle = false;
    {
        std::lock_guard table(m_TableMutex);
        const State state = m_State.load();
        idle = m_FileSessions.empty() && m_New.empty() && m_RunningRemoteReaders.load() == 0 &&
               (state == State::Stopping || state == State::Stopped);
    }
    if (idle) {
        closeSession();
    }
}

// Applies every collected cancel on the loop thread. An active copy has its reader closed or
// stopped and is marked Cancelled; its end reports it later. An unexamined one has never been
// announced, so it gets a started report before its ended one. A queued one loses its session and
// is reported as ended. Lock order is active, new, queued, cancel, then table.
void SftpClientChannel::executeCancel() {
    struct Noted {
        FileTransferTransaction transaction;
        bool announced;
    };
    std::vector<Noted> noted;
    bool runningCancelled = false;
    {
        std::lock_guard active(m_ActiveMutex);
        std::lock_guard newList(m_NewMutex);
        std::lock_guard queuedList(m_QueuedMutex);
        std::lock_guard cancelList(m_CancelMutex);
        std::lock_guard table(m_TableMutex);
        for (const auto& transaction : m_Cancel) {
            if (Contains(m_Active, transaction)) {
                // operator[] is used because an active copy always has a session.
                auto& session = m_FileSessions[transaction];
                if (session.localReader) {
                    session.localReader->close();
                } else if (session.remoteReader) {
                    // Its end removes the partial file and reports the copy.
                    session.remoteReader->stop();
                }
                session.status = FileTransferStatus::Cancelled;
                runningCancelled = true;
            } else if (Remove(m_New, transaction)) {
                noted.push_back({transaction, false});
            } else if (Remove(m_Queued, transaction)) {
                m_FileSessions.erase(transaction);
                noted.push_back({transaction, true});
            } else {
                KLOG_ERROR("trying to cancel transaction {}, but transfer is not registered",
                           transaction.toString());
            }
        }
        m_Cancel.clear();
    }
    for (const auto& entry : noted) {
        if (!entry.announced) {
            notifyTransferStarted(entry.transaction, 0);
        }
        notifyTransferEnded({entry.transaction, FileTransferStatus::Cancelled, 0, 0, 0});
    }
    // A cancelled running copy calls closeSessionWhenIdle from its own end.
    if (!runningCancelled && !noted.empty()) {
        closeSessionWhenIdle();
    }
}

// Ends every copy when the channel stops. Copies with a reader are closed or stopped and end
// through their reader. Sessions without one end here directly. Unexamined transactions get a
// started and an ended report. A cancel overwrites any status; a lost connection sets UnknownError
// only where the copy is still InProgress.
void SftpClientChannel::stopFileSessions() {
    // A lost connection is a failure of every copy, not a cancellation.
    const FileTransferStatus endStatus =
        m_ConnectionLost.load() ? FileTransferStatus::UnknownError : FileTransferStatus::Cancelled;
    std::vector<FileTransferTransaction> waiting;
    std::vector<FileTransferTransaction> unannounced;
    {
        std::lock_guard newList(m_NewMutex);
        std::lock_guard queuedList(m_QueuedMutex);
        std::lock_guard table(m_TableMutex);
        for (auto& [transaction, session] : m_FileSessions) {
            if (session.localReader) {
                session.localReader->close();
            } else if (session.remoteReader) {
                session.remoteReader->stop();
            } else {
                waiting.push_back(transaction);
            }
            if (session.status == FileTransferStatus::InProgress ||
                endStatus == FileTransferStatus::Cancelled) {
                session.status = endStatus;
            }
        }
        // Queued copies keep their sessions, so they end through the `waiting` list.
        m_Queued.clear();
        // Transactions never examined still get their one ended report.
        unannounced.swap(m_New);
    }
    // Called after the locks are released, because onFileSessionEnded takes the table lock itself.
    for (const auto& transaction : waiting) {
        onFileSessionEnded(transaction, nullptr, false);
    }
    for (const auto& transaction : unannounced) {
        notifyTransferStarted(transaction, 0);
        notifyTransferEnded({transaction, endStatus, 0, 0, 0});
    }
    closeSessionWhenIdle();
}

// Sends a wake only while Running and when there is work. libuv may merge several sends into one
// callback, which is enough because the callback drains the whole list.
void SftpClientChannel::scheduleWrite() {
    if (m_State.load() != State::Running) {
        return;
    }
    std::lock_guard list(m_NewMutex);
    if (!m_New.empty() && m_WriteHandle != nullptr) {
        if (const int rc = uv_async_send(m_WriteHandle); rc != 0) {
            KLOG_ERROR("Scheduling transactions to write processing failed: {}", uv_strerror(rc));
        }
    }
}

void SftpClientChannel::scheduleQueuedProcessing() {
    if (m_State.load() != State::Running) {
        return;
    }
    std::lock_guard list(m_QueuedMutex);
    if (!m_Queued.empty() && m_QueuedHandle != nullptr) {
        if (const int rc = uv_async_send(m_QueuedHandle); rc != 0) {
            KLOG_ERROR("Scheduling waiting transactions processing failed: {}", uv_strerror(rc));
        }
    }
}

void SftpClientChannel::scheduleCancel() {
    if (m_State.load() != State::Running) {
        return;
    }
    std::lock_guard list(m_CancelMutex);
    if (!m_Cancel.empty() && m_CancelHandle != nullptr) {
        if (const int rc = uv_async_send(m_CancelHandle); rc != 0) {
            KLOG_ERROR("Scheduling waiting cancel to be processed failed: {}", uv_strerror(rc));
        }
    }
}

// Creates the three async handles on the loop; each callback gets the channel from handle->data.
// The write handle also processes the queue right after examining, so new copies start without a
// second wake. After a failed init, handles created earlier stay in their members.
bool SftpClientChannel::createHandles() {
    struct AsyncSetup {
        uv_async_t** handle;
        void (*callback)(uv_async_t*);
        const char* error;
    };
    const AsyncSetup setups[] = {
        {&m_WriteHandle,
         [](uv_async_t* h) {
             auto* self = static_cast<SftpClientChannel*>(h->data);
             self->enqueueNewTransactions();
             self->processQueuedTransactions();
         },
         "failed to init write async : {}"},
        {&m_QueuedHandle,
         [](uv_async_t* h) { static_cast<SftpClientChannel*>(h->data)->processQueuedTransactions(); },
         "failed to init queued async : {}"},
        {&m_CancelHandle, [](uv_async_t* h) { static_cast<SftpClientChannel*>(h->data)->executeCancel(); },
         "failed to init cancel async : {}"},
    };
    for (const auto& setup : setups) {
        // Allocated on the heap because uv_close finishes later; closeHandles deletes it in the
        // close callback.
        auto* handle = new uv_async_t{};
        if (const int rc = uv_async_init(m_Loop, handle, setup.callback); rc != 0) {
            delete handle;
            KLOG_ERROR(fmt::runtime(setup.error), uv_strerror(rc));
            return false;
        }
        handle->data = this;
        *setup.handle = handle;
    }
    return true;
}

// uv_close finishes on a later loop turn, so each handle is deleted in its close callback. The
// member is cleared at once so that schedule calls stop sending to it. uv_is_closing prevents a
// second close.
void SftpClientChannel::closeHandles() {
    for (uv_async_t** handle : {&m_WriteHandle, &m_CancelHandle, &m_QueuedHandle}) {
        if (*handle != nullptr && !uv_is_closing(reinterpret_cast<uv_handle_t*>(*handle))) {
            uv_close(reinterpret_cast<uv_handle_t*>(*handle),
                     [](uv_handle_t* closed) { delete reinterpret_cast<uv_async_t*>(closed); });
        }
        *handle = nullptr;
    }
}
