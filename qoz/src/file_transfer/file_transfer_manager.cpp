/*
 * Runs file copies between the local disk and a remote server for one client. Start builds a
 * channel through the factory (SFTP by default) and hands it to a dedicated engine thread; upload
 * and download then group the requested transfers into batches. Each transfer is listed in
 * m_Ongoing before the channel queues it, and the channel's started, progress and ended callbacks
 * look it up there to report events with the final paths. Each batch counts its open listings,
 * files, starts and ends: checkBatch reports it ready once every file has started, and closes it
 * once every file has ended and no listing is open. Stop cancels what is left, stops the engine
 * and reports any transfer or batch still open, while m_Channel, m_Ongoing and m_Batches each have
 * their own mutex.
 */
#include "file_transfer/file_transfer_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/base_engine.h"
#include "errors/kestro_error_codes.h"
#include "filetransfer/src/sftp/sftp_client_channel.h"
#include "logger/logger.h"
#include "metrics/external_metric.h"
#include "utils/src/filesystem/file_system.h"

namespace QOZ {

namespace {

// Temporary download names tried ("name.kestronload", "name (1).kestronload", ...)
// before a copy is given up: a leftover of an earlier run is never reused.
constexpr int kMaxTemporaryNameTries = 100;

// Anything lstat can see counts as taken, including a dangling link, since lstat does not follow
// it; any failure other than ENOENT also counts as taken, so only a path shown to be absent is
// free.
bool LocalPathTaken(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Default channel factory: builds an SFTP client channel from the config's connection fields and
// hands it the manager's five callbacks.
std::shared_ptr<FileTransferChannel> MakeSftpChannel(const FileTransferManager::Config& config,
                                                     FileTransferManager::ChannelCallbacks callbacks) {
    return std::make_shared<SftpClientChannel>(
        config.host, config.port, config.user, config.password, config.hostKeyTrust,
        std::move(callbacks.onSessionStarted), std::move(callbacks.onNotification),
        std::move(callbacks.onStarted), std::move(callbacks.onProgress), std::move(callbacks.onEnded));
}

// The file name's extension, dot included; empty without one.
std::string FileExtension(const std::string& path) {
    const std::string name = KestroUtils::GetFileName(path);
    // rfind takes the last dot of the bare name, so "b.tar.gz" gives ".gz", "README" gives an
    // empty string and ".profile" gives the whole name.
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

// Any type other than SFTP comes out as its number, so logs still show which value was asked for.
std::string FileTransferTypeName(FileTransferType type) {
    if (type == FileTransferType::SFTP) {
        return "SFTP";
    }
    return std::to_string(static_cast<std::int32_t>(type));
}

// An empty factory or metric sender falls back to the SFTP factory or SendRendererMetric, so
// callers pass either one only to replace it. The engine is created here but is started only by
// Start.
FileTransferManager::FileTransferManager(EventCallback eventCallback,
                                         std::weak_ptr<ChannelsObserver> observer,
                                         std::weak_ptr<Kestro::ChannelManager::Client> quicClient,
                                         std::int32_t clientId, Config config, ChannelFactory channelFactory,
                                         MetricSender metricSender)
    : FileTransferManagerInterface(std::move(eventCallback), std::move(observer), std::move(quicClient),
                                   clientId),
      m_Config(std::move(config)),
      m_ChannelFactory(channelFactory ? std::move(channelFactory) : ChannelFactory(MakeSftpChannel)),
      m_MetricSender(metricSender ? std::move(metricSender) : MetricSender(SendRendererMetric)),
      m_Engine(std::make_shared<BaseEngine>("FileTransferManager")) {}

FileTransferManager::~FileTransferManager() {
    // The engine is stopped only if it is running and this destructor is not running on the engine
    // thread itself; otherwise it is left alone.
    if (m_Engine->isStarted() && !m_Engine->isEngineThread()) {
        m_Engine->stop();
    }
}

// Returns a copy of the shared pointer taken under the lock, so the caller keeps the channel alive
// even if Stop or Start resets m_Channel meanwhile.
std::shared_ptr<FileTransferChannel> FileTransferManager::currentChannel() const {
    std::lock_guard lock(m_ChannelMutex);
    return m_Channel;
}

// Hands out strictly increasing IDs from steady-clock ticks: the clock value, unless it is not
// above the last ID. Example: last 500 and now 500 give 501; last 10 and now 1000 give 1000.
uint64_t FileTransferManager::newId() {
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t last = m_LastId.load();
    uint64_t next = 0;
    do {
        next = std::max(now, last + 1);
    } while (!m_LastId.compare_exchange_weak(last, next));
    return next;
}

// Only a stopped manager starts. It notifies Starting first, and each failure path notifies
// Stopping and ends through FinishStopWithoutChannel with m_Channel left empty. It returns 0 once
// the channel has been added to the engine.
std::int32_t FileTransferManager::Start() {
    if (!IsState(NetworkState::Stopped, true, "Start")) {
        return NETWORK_STATE_INVALID;
    }
    Notify(NetworkState::Starting);
    if (m_Config.type != FileTransferType::SFTP) {
        KLOG_ERROR("Unhandled file transfer type: {}", FileTransferTypeName(m_Config.type));
        Notify(NetworkState::Stopping);
        return FinishStopWithoutChannel();
    }
    // The callbacks capture the raw this pointer, so the manager must outlive every call the
    // channel makes through them.
    ChannelCallbacks callbacks{
        [this](bool success) { onSessionStarted(success); },
        [this](FileTransferChannelNotification notification) { onChannelNotification(notification); },
        [this](const FileTransferTransaction& transaction, uint64_t total) {
            onTransferStarted(transaction, total);
        },
        [this](const FileTransferTransaction& transaction, int32_t percent, uint64_t transferred) {
            onTransferProgress(transaction, percent, transferred);
        },
        [this](const FileTransferChannel::TransferResult& result) { onTransferEnded(result); },
    };
    auto channel = m_ChannelFactory(m_Config, std::move(callbacks));
    if (!channel) {
        KLOG_ERROR("Unable to create the file transfer channel");
        Notify(NetworkState::Stopping);
        return FinishStopWithoutChannel();
    }
    {
        std::lock_guard lock(m_ChannelMutex);
        // Stored before Add hands the channel to the engine, so any callback it triggers already
        // finds currentChannel set.
        m_Channel = channel;
    }
    m_Engine->start();
    if (!m_Engine->isStarted()) {
        KLOG_ERROR("Unable to start the file transfer engine");
        {
            std::lock_guard lock(m_ChannelMutex);
            // Undone so a failed engine start leaves no channel behind.
            m_Channel.reset();
        }
        Notify(NetworkState::Stopping);
        return FinishStopWithoutChannel();
    }
    m_Engine->Add(std::static_pointer_cast<Channel>(channel));
    return 0;
}

std::int32_t FileTransferManager::Resume() {
    return NOT_IMPLEMENTED;
}

std::int32_t FileTransferManager::Pause() {
    return NOT_IMPLEMENTED;
}

// Only a manager that is neither stopping nor stopped can stop. The channel is read before
// Stopping is notified and is held in this local pointer for the rest of the call.
std::int32_t FileTransferManager::Stop() {
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    auto channel = currentChannel();
    Notify(NetworkState::Stopping);
    if (!channel) {
        return FinishStopWithoutChannel();
    }
    // The transactions are copied out so the channel can be called after the ongoing lock is
    // released.
    std::vector<FileTransferTransaction> ongoing;
    {
        std::lock_guard lock(m_OngoingMutex);
        for (const auto& transfer : m_Ongoing) {
            ongoing.push_back(transfer.transaction);
        }
    }
    // With nothing running, the channel is dropped and taken off the engine at once; otherwise it
    // stays in m_Channel while it cancels.
    if (ongoing.empty()) {
        {
            std::lock_guard lock(m_ChannelMutex);
            m_Channel.reset();
        }
        m_Engine->Remove(std::static_pointer_cast<Channel>(channel));
    } else {
        // The channel is called without the ongoing lock: its ended reports
        // take that lock on the engine thread.
        channel->cancelTransactions(ongoing);
    }
    m_Engine->stop();

    // The engine thread is gone: whatever the channel did not end is ended
    // here, so every transfer gets its one ended report and every batch
    // closes.
    std::vector<Transfer> leftovers;
    {
        std::lock_guard lock(m_OngoingMutex);
        leftovers.swap(m_Ongoing);
    }
    for (const auto& transfer : leftovers) {
        report(KestroFileTransferEndedEvent{transfer.transaction.direction, transfer.finalLocalPath,
                                            transfer.finalRemotePath, transfer.id, transfer.batchId,
                                            FileTransferStatus::Cancelled, transfer.directoryId});
    }
    // Batch IDs are gathered first and closed after the lock is released, because
    // closeTransferBatch takes m_BatchMutex itself and erases from m_Batches.
    std::vector<uint64_t> batches;
    {
        std::lock_guard lock(m_BatchMutex);
        for (const auto& [id, batch] : m_Batches) {
            batches.push_back(id);
        }
    }
    for (const auto id : batches) {
        closeTransferBatch(id);
    }
    // Folder tallies are cleared only after the leftover reports above have been sent.
    m_Folders.clear();
    return 0;
}

// False unless started; after that, the channel alone decides.
bool FileTransferManager::hasOngoingTransfers() {
    if (!IsState(NetworkState::Started, true, "hasOngoingTransfers")) {
        return false;
    }
    const auto channel = currentChannel();
    return channel && channel->hasOngoingTransfers();
}

// Keeps only the local-to-remote entries and lists them at once on the caller's thread under a
// fresh batch ID. Returns true if a file was queued or a folder was found. With nothing to copy,
// the batch is still opened and then, with no listing open and no file, closed at once: batch
// started and ended events go out, and false is returned.
bool FileTransferManager::upload(const std::vector<Transfer>& transfers) {
    if (IsStoppingOrStopped()) {
        KLOG_ERROR("Cannot upload files as FileTransferManager is not started");
        return false;
    }
    std::vector<Transfer> selected;
    for (const auto& transfer : transfers) {
        if (transfer.transaction.direction == FileTransferDirection::LocalToRemote) {
            selected.push_back(transfer);
            // Only the manager's own folder copies name a folder.
            selected.back().directoryId = 0;
        }
    }
    const auto outcome = uploadBatch(newId(), std::move(selected), false);
    return outcome.files > 0 || outcome.folders > 0;
}

// A channel is needed right now. Returns true as soon as the job is posted, before any remote path
// has been checked, so later failures show up only as ended events.
bool FileTransferManager::download(const std::vector<Transfer>& transfers) {
    if (IsStoppingOrStopped()) {
        KLOG_ERROR("Cannot download files as FileTransferManager is not started");
        return false;
    }
    const auto channel = currentChannel();
    if (!channel) {
        KLOG_ERROR("Cannot download files without a file transfer channel");
        return false;
    }
    std::vector<Transfer> selected;
    for (const auto& transfer : transfers) {
        if (transfer.transaction.direction == FileTransferDirection::RemoteToLocal) {
            selected.push_back(transfer);
            selected.back().directoryId = 0;
        }
    }
    // Every request asks the server for each path's status: that waits for
    // the network, so it runs on the engine thread, never on the caller's.
    const uint64_t batchId = newId();
    m_Engine->CallCb(std::weak_ptr<Channel>(channel),
                     [this, batchId, selected = std::move(selected)]() mutable {
                         downloadBatch(batchId, std::move(selected), false);
                     });
    return true;
}

// Maps IDs to their listed transactions; unlisted IDs are logged and skipped, and a repeated ID
// sends its transaction twice. Returns true only if the channel reports that it cancelled at least
// one.
bool FileTransferManager::cancel(const std::vector<uint64_t>& ids) {
    if (IsStoppingOrStopped()) {
        return false;
    }
    std::vector<FileTransferTransaction> collected;
    {
        std::lock_guard lock(m_OngoingMutex);
        for (const auto id : ids) {
            const auto found = std::find_if(m_Ongoing.begin(), m_Ongoing.end(),
                                            [id](const Transfer& t) { return t.id == id; });
            if (found == m_Ongoing.end()) {
                KLOG_WARN("No transfer found for ID: {}", id);
            } else {
                collected.push_back(found->transaction);
            }
        }
    }
    const auto channel = currentChannel();
    if (collected.empty() || !channel) {
        return false;
    }
    return !channel->cancelTransactions(collected).empty();
}

// Lists new transfers in m_Ongoing, queues them on the channel and returns the ones it accepted,
// keeping the folder tallies in step. A transfer already listed counts as a failed folder file, a
// newly listed one as a remaining one, and a refused one moves from remaining to failed.
std::vector<FileTransferManager::Transfer> FileTransferManager::queueTransfers(
    std::vector<Transfer> transfers) {
    // Listed before the channel sees them: the channel may start and end a
    // copy at once on its thread, and its reports must find the transfer.
    std::vector<Transfer> listed;
    std::vector<Transfer> skipped;
    {
        std::lock_guard lock(m_OngoingMutex);
        for (auto& transfer : transfers) {
            // The check also sees entries pushed earlier in this same loop, so an ID repeated
            // within one call is skipped as well.
            const bool ongoing = std::any_of(m_Ongoing.begin(), m_Ongoing.end(),
                                             [&](const Transfer& t) { return t.id == transfer.id; });
            if (ongoing) {
                KLOG_INFO("Skipping file transfer already ongoing: {}.", transfer.toString());
                skipped.push_back(std::move(transfer));
            } else {
                KLOG_INFO("Preparing transfer: {}", transfer.transaction.toString());
                m_Ongoing.push_back(transfer);
                listed.push_back(std::move(transfer));
            }
        }
    }
    for (const auto& transfer : skipped) {
        KLOG_INFO("Ignore already ongoing transfer: {}", transfer.toString());
        if (transfer.directoryId != 0) {
            auto folder = m_Folders.find(transfer.directoryId);
            if (folder != m_Folders.end()) {
                ++folder->second.totalFiles;
                ++folder->second.failed;
            }
        }
    }
    for (const auto& transfer : listed) {
        if (transfer.directoryId != 0) {
            auto folder = m_Folders.find(transfer.directoryId);
            if (folder != m_Folders.end()) {
                ++folder->second.totalFiles;
                ++folder->second.remaining;
            }
        }
    }
    if (listed.empty()) {
        return {};
    }

    std::vector<FileTransferTransaction> transactions;
    for (const auto& transfer : listed) {
        transactions.push_back(transfer.transaction);
    }
    const auto channel = currentChannel();
    // Without a channel nothing is accepted, and every listed transfer ends up refused.
    auto accepted =
        channel ? channel->queueTransactions(transactions) : std::vector<FileTransferTransaction>{};

    std::vector<Transfer> queued;
    std::vector<Transfer> refused;
    for (auto& transfer : listed) {
        // Each accepted transaction is erased once it is matched, so equal transactions need one
        // accepted copy each. Example: two equal entries with one accepted copy queue the first
        // and refuse the second.
        const auto match = std::find(accepted.begin(), accepted.end(), transfer.transaction);
        if (match != accepted.end()) {
            accepted.erase(match);
            queued.push_back(std::move(transfer));
        } else {
            refused.push_back(std::move(transfer));
        }
    }
    if (!refused.empty()) {
        std::lock_guard lock(m_OngoingMutex);
        for (const auto& transfer : refused) {
            // The match on ID, batch and transaction removes only the entry this call listed, and
            // only the first such entry.
            const auto found = std::find_if(m_Ongoing.begin(), m_Ongoing.end(), [&](const Transfer& t) {
                return t.id == transfer.id && t.batchId == transfer.batchId &&
                       t.transaction == transfer.transaction;
            });
            if (found != m_Ongoing.end()) {
                m_Ongoing.erase(found);
            }
        }
    }
    for (const auto& transfer : refused) {
        if (transfer.directoryId != 0) {
            auto folder = m_Folders.find(transfer.directoryId);
            if (folder != m_Folders.end()) {
                --folder->second.remaining;
                ++folder->second.failed;
            }
        }
    }
    return queued;
}

// Holds one listing open on the batch for the whole pass, so checkBatch cannot close it while
// fileCount is still low. Without it, a file that ends before finishBatchListing adds its count
// would meet endedCount 1 against fileCount 0.
FileTransferManager::BatchOutcome FileTransferManager::uploadBatch(uint64_t batchId,
                                                                   std::vector<Transfer> transfers,
                                                                   bool inFolder) {
    if (IsStoppingOrStopped()) {
        return {};
    }
    openBatchListing(batchId, FileTransferDirection::LocalToRemote);
    std::vector<Transfer> files;
    std::vector<Transfer> folders;
    for (auto& transfer : transfers) {
        transfer.batchId = batchId;
        // Folders are detected from the local path. inFolder marks a pass that lists a folder
        // copy's own entries.
        if (KestroUtils::IsDirectory(transfer.transaction.localPath.string())) {
            if (inFolder) {
                // A link to a folder inside a folder copy: following it
                // could walk the same tree for ever.
                KLOG_WARN("Not following a linked folder: {}", transfer.toString());
                // The entry still closes in its folder's tally as not succeeded, and it gets an
                // ended report without ever starting.
                endFolderFile(transfer.directoryId, false, true);
                reportFailingNonStartedTransfer(transfer, FileTransferStatus::FailedToPrepareTransfer);
                continue;
            }
            folders.push_back(std::move(transfer));
        } else {
            files.push_back(std::move(transfer));
        }
    }
    const auto queued = queueTransfers(std::move(files));
    // Each folder adds an open listing before this pass drops its own. Example: two files queued
    // and one folder make openListings 2; finishBatchListing then raises fileCount to 2 and leaves
    // openListings at 1, so the batch waits for that folder's listing.
    updateTransferBatch(batchId, 0, folders.size());
    for (const auto& folder : folders) {
        uploadDirectory(folder);
    }
    finishBatchListing(batchId, queued.size(), 0);
    return {queued.size(), folders.size()};
}

// Runs on the engine thread. Each remote path is stat'ed through the channel, and a failing stat
// or a missing channel ends that entry as failed to prepare. The batch listing is held open across
// the pass, as in uploadBatch.
FileTransferManager::BatchOutcome FileTransferManager::downloadBatch(uint64_t batchId,
                                                                     std::vector<Transfer> transfers,
                                                                     bool inFolder) {
    if (IsStoppingOrStopped()) {
        return {};
    }
    openBatchListing(batchId, FileTransferDirection::RemoteToLocal);
    const auto channel = currentChannel();
    std::vector<Transfer> files;
    std::vector<Transfer> folders;
    for (auto& transfer : transfers) {
        transfer.batchId = batchId;
        uv_stat_t status{};
        const std::string remotePath = transfer.transaction.remotePath.string();
        const SftpError error = channel ? channel->stat(remotePath, status) : SftpError::NoConnection;
        if (error != SftpError::Successful) {
            KLOG_ERROR("Unable to stat remote file (error {}): {}", SftpErrorName(error), remotePath);
            endFolderFile(transfer.directoryId, false, true);
            reportFailingNonStartedTransfer(transfer, FileTransferStatus::FailedToPrepareTransfer);
            continue;
        }
        // The mode test picks the folder case; such folders are listed later by downloadDirectory.
        if ((status.st_mode & 0xF000) == 0x4000) {
            if (inFolder) {
                // A listed file that turns out to be a folder is a link to
                // one: following it could walk the same tree for ever.
                KLOG_WARN("Not following a linked folder: {}", transfer.toString());
                endFolderFile(transfer.directoryId, false, true);
                reportFailingNonStartedTransfer(transfer, FileTransferStatus::FailedToPrepareTransfer);
                continue;
            }
            folders.push_back(std::move(transfer));
            continue;
        }
        // A temporary name left by an earlier run is never written over nor
        // removed: the copy takes the next free one.
        std::string temporary = transfer.finalLocalPath + std::string(kTemporaryTransferSuffix);
        // The plain temporary name is tried first, then " (1)" up to " (99)". tries starts at 1
        // and the loop stops at 100, so 100 names are tried in all. Example: if finalLocalPath
        // with the suffix is taken and finalLocalPath plus " (1)" and the suffix is free, the copy
        // writes to the latter.
        int tries = 1;
        while (LocalPathTaken(temporary) && tries < kMaxTemporaryNameTries) {
            temporary = transfer.finalLocalPath + " (" + std::to_string(tries) + ")" +
                        std::string(kTemporaryTransferSuffix);
            ++tries;
        }
        // The last candidate is checked again, because the loop can stop at the try limit with
        // that candidate still taken.
        if (LocalPathTaken(temporary)) {
            KLOG_ERROR("No free temporary name for {}", transfer.finalLocalPath);
            endFolderFile(transfer.directoryId, false, true);
            reportFailingNonStartedTransfer(transfer, FileTransferStatus::FailedToPrepareTransfer);
            continue;
        }
        // Only the channel's local path becomes the temporary name; finalLocalPath stays as
        // requested and is the path the events report.
        transfer.transaction.localPath = temporary;
        files.push_back(std::move(transfer));
    }
    const auto queued = queueTransfers(std::move(files));
    updateTransferBatch(batchId, 0, folders.size());
    for (const auto& folder : folders) {
        downloadDirectory(folder);
    }
    finishBatchListing(batchId, queued.size(), 0);
    return {queued.size(), folders.size()};
}

// Creates the batch on first use and reports its start once; later listings under the same ID,
// such as a folder's, join it. Every call adds one open listing that finishBatchListing must drop.
// Returns whether the batch was new.
bool FileTransferManager::openBatchListing(uint64_t batchId, FileTransferDirection direction) {
    std::lock_guard lock(m_BatchMutex);
    auto found = m_Batches.find(batchId);
    bool created = false;
    if (found == m_Batches.end()) {
        KLOG_INFO("New download transfer batch with ID {}.", batchId);
        TransferBatch batch;
        batch.id = batchId;
        batch.direction = direction;
        found = m_Batches.emplace(batchId, batch).first;
        created = true;
        report(KestroFileTransferBatchStartedEvent{direction, batchId});
    }
    ++found->second.openListings;
    return created;
}

// Zero counts change nothing and skip the lookup. An unknown batch is logged and left as it is.
void FileTransferManager::updateTransferBatch(uint64_t batchId, uint64_t files, uint64_t folders) {
    if (files == 0 && folders == 0) {
        return;
    }
    std::lock_guard lock(m_BatchMutex);
    auto found = m_Batches.find(batchId);
    if (found == m_Batches.end()) {
        KLOG_ERROR("Unable to find transfer batch with ID {}.", batchId);
        return;
    }
    KLOG_INFO("Update transfer batch with ID {}.", batchId);
    found->second.fileCount += files;
    found->second.directoryCount += folders;
    // Each folder is listed later; the batch stays open until it was.
    found->second.openListings += folders;
}

void FileTransferManager::finishBatchListing(uint64_t batchId, uint64_t files, uint64_t folders) {
    std::lock_guard lock(m_BatchMutex);
    updateTransferBatch(batchId, files, folders);
    auto found = m_Batches.find(batchId);
    if (found == m_Batches.end()) {
        KLOG_ERROR("Unable to find transfer batch with ID {}.", batchId);
        return;
    }
    // The count stops at zero, so an extra finish cannot wrap it.
    if (found->second.openListings > 0) {
        --found->second.openListings;
    }
    checkBatch(found->second);
}

// Does nothing while any listing is open. Ready is reported at most once, and only for a batch
// that has a file and whose every file has started. The batch closes once its ends reach
// fileCount, which a batch with no files meets at once.
void FileTransferManager::checkBatch(TransferBatch& batch) {
    if (batch.openListings != 0) {
        return;
    }
    if (!batch.readyReported && batch.fileCount > 0 && batch.startedCount >= batch.fileCount) {
        batch.readyReported = true;
        report(KestroFileTransferBatchReadyEvent{batch.id, batch.fileCount, batch.directoryCount,
                                                 batch.totalSize});
    }
    // Ready is checked first, so when the last start and the last end are seen in the same call,
    // ready is still reported before ended.
    if (batch.endedCount >= batch.fileCount) {
        closeTransferBatch(batch.id);  // `batch` is gone from here on
    }
}

// Erasing an absent ID changes nothing, yet the batch ended event is still reported.
void FileTransferManager::closeTransferBatch(uint64_t batchId) {
    std::lock_guard lock(m_BatchMutex);
    m_Batches.erase(batchId);
    KLOG_INFO("Transfer batch of ID {} ended.", batchId);
    report(KestroFileTransferBatchEndedEvent{batchId});
}

// Used for transfers the channel never started: sends an ended event with the requested final
// paths and the given status, and touches no batch counts.
void FileTransferManager::reportFailingNonStartedTransfer(const Transfer& transfer,
                                                          FileTransferStatus status) {
    KLOG_WARN("Unable to start transfer: {}", transfer.toString());
    report(KestroFileTransferEndedEvent{transfer.transaction.direction, transfer.finalLocalPath,
                                        transfer.finalRemotePath, transfer.id, transfer.batchId, status,
                                        transfer.directoryId});
}

// Matches by transaction, takes the first hit and copies the entry out, so callers can work on it
// without holding m_OngoingMutex.
bool FileTransferManager::findOngoing(const FileTransferTransaction& transaction, Transfer& found) {
    std::lock_guard lock(m_OngoingMutex);
    const auto it = std::find_if(m_Ongoing.begin(), m_Ongoing.end(),
                                 [&](const Transfer& t) { return t.transaction == transaction; });
    if (it == m_Ongoing.end()) {
        return false;
    }
    found = *it;
    return true;
}

// Only logs; a failed session changes no state here.
void FileTransferManager::onSessionStarted(bool success) {
    if (success) {
        KLOG_INFO("Connection to SFTP server successful");
    } else {
        KLOG_ERROR("Unable to connect to SFTP server");
    }
}

// Forwards the channel's notification as its integer value, tagged with this client's ID.
void FileTransferManager::onChannelNotification(FileTransferChannelNotification notification) {
    KestroFileTransferNotifyEvent event;
    event.clientId = GetId();
    event.notification = static_cast<int32_t>(notification);
    report(event);
}

// A start for an unlisted transaction is dropped. An unknown batch is logged but the start is
// still reported; the start count and size feed the ready check.
void FileTransferManager::onTransferStarted(const FileTransferTransaction& transaction, uint64_t totalSize) {
    Transfer transfer;
    if (!findOngoing(transaction, transfer)) {
        KLOG_ERROR("Trying to report start for non existing transaction: {}", transaction.toString());
        return;
    }
    std::lock_guard lock(m_BatchMutex);
    auto batch = m_Batches.find(transfer.batchId);
    if (batch != m_Batches.end()) {
        ++batch->second.startedCount;
        batch->second.totalSize += totalSize;
    } else {
        KLOG_ERROR("Non existing batch: {}", transfer.batchId);
    }
    report(KestroFileTransferStartedEvent{transaction.direction, transfer.finalLocalPath,
                                          transfer.finalRemotePath, transfer.id, transfer.batchId,
                                          transfer.directoryId, totalSize});
    if (batch != m_Batches.end()) {
        checkBatch(batch->second);
    }
}

void FileTransferManager::onTransferProgress(const FileTransferTransaction& transaction, int32_t percent,
                                             uint64_t transferred) {
    Transfer transfer;
    if (!findOngoing(transaction, transfer)) {
        KLOG_ERROR("Trying to report progress on non existing transaction: {}", transaction.toString());
        return;
    }
    // Reports the final paths, not the temporary download name the channel writes to.
    KestroFileTransferProgressEvent event;
    event.direction = transfer.transaction.direction;
    event.localPath = transfer.finalLocalPath;
    event.remotePath = transfer.finalRemotePath;
    event.transferId = transfer.id;
    event.batchId = transfer.batchId;
    event.progress = percent;
    event.bytesSent = transferred;
    event.directoryId = transfer.directoryId;
    report(std::move(event));
}

// A transaction that is no longer listed is dropped, so a transfer whose entry Stop has already
// swapped out and reported is never reported twice.
void FileTransferManager::onTransferEnded(const FileTransferChannel::TransferResult& result) {
    KLOG_INFO("Transfer {} ended with status: {}", result.transaction.toString(),
              FileTransferStatusLogName(result.status));
    Transfer transfer;
    if (!findOngoing(result.transaction, transfer)) {
        KLOG_ERROR("Trying to report transfer ending on an non existing transaction: {}",
                   result.transaction.toString());
        return;
    }
    {
        std::lock_guard lock(m_OngoingMutex);
        const auto before = m_Ongoing.size();
        // Every entry with this ID is removed, not only the one that was matched.
        std::erase_if(m_Ongoing, [&](const Transfer& t) { return t.id == transfer.id; });
        if (before == m_Ongoing.size()) {
            KLOG_INFO("Trying to remove non existing transaction: {}", result.transaction.toString());
        }
    }

    std::string localPath = transfer.transaction.localPath.string();
    std::string remotePath = transfer.transaction.remotePath.string();
    // The conclude helpers may change status through the reference and return the path to report,
    // so the folder tally, the metric and the event all see the concluded result.
    FileTransferStatus status = result.status;
    if (transfer.transaction.direction == FileTransferDirection::LocalToRemote) {
        remotePath = concludeFileUpload(transfer, result, status);
    } else {
        localPath = concludeFileDownload(transfer, result, status);
    }
    if (transfer.directoryId != 0) {
        endFolderFile(transfer.directoryId, status == FileTransferStatus::Succeed, false);
    }
    sendEndedMetric(transfer, result, localPath, status);
    report(KestroFileTransferEndedEvent{transfer.transaction.direction, localPath, remotePath, transfer.id,
                                        transfer.batchId, status, transfer.directoryId});

    // The batch counts this end only after the event is sent, and checkBatch may then report ready
    // and close the batch.
    std::lock_guard lock(m_BatchMutex);
    auto batch = m_Batches.find(transfer.batchId);
    if (batch == m_Batches.end()) {
        KLOG_ERROR("Non existing batch: {}", transfer.batchId);
        return;
    }
    ++batch->second.endedCount;
    checkBatch(batch->second);
}

void FileTransferManager::sendEndedMetric(const Transfer& transfer,
                                          const FileTransferChannel::TransferResult& result,
                                          const std::string& localPath, FileTransferStatus status) {
    nlohmann::json values = nlohmann::json::object();
    // A direction or status value out of range gives an empty string instead of a name.
    const auto direction = static_cast<int32_t>(transfer.transaction.direction);
    values["transfer_direction"] =
        direction >= 0 && direction <= 2
            ? std::string(FileTransferDirectionName(transfer.transaction.direction))
            : std::string();
    // The extension comes from the reported local path, which for downloads is the path
    // concludeFileDownload returned.
    values["file_extension"] = FileExtension(localPath);
    const auto statusValue = static_cast<int32_t>(status);
    values["transfer_status"] =
        statusValue >= 0 && statusValue <= 10 ? FileTransferStatusLogName(status) : "";
    values["transferred_size"] = result.transferredBytes;
    values["transfer_duration_ms"] = result.durationMs;
    values["total_size"] = result.totalBytes;
    values["batch_id"] = transfer.batchId;
    values["directory_id"] = transfer.directoryId;
    m_MetricSender("file_transfer_ended", 2, std::move(values));
}

}  // namespace QOZ
