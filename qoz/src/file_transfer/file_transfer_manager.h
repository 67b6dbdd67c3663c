// The engine-side manager of one client's file-transfer session. It owns the
// SFTP channel on an engine thread of its own, turns requests to copy files
// and folders into transfers grouped in batches, keeps the transfers in
// progress, finishes each copy (the temporary name becomes a free final
// name, or the partial file is removed) and reports every step.
//
// Threads: Start, Stop, upload, download and cancel run on the main thread
// (through the session client). The channel's reports, folder work, remote
// status queries and the conclusion of each copy run on the manager's engine
// thread; a download's progress runs on a libuv pool thread.
// Locks: the ongoing lock (a plain mutex) guards the list of transfers in
// progress and is never held while the batch lock is taken or while the
// channel is called; the batch lock (recursive) guards the batch table. The
// folder table belongs to the engine thread.
//
// A batch closes once every request and folder listing that belongs to it is
// done and every file it queued has ended; only queued files are counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/file_transfer_manager_interface.h"
#include "file_transfer/file_transfer_remote_explorer.h"
#include "filetransfer/file_transfer_channel.h"
#include "filetransfer/src/sftp/sftp_host_key_trust.h"
#include "logger/secret.h"

class BaseEngine;

namespace QOZ {

enum class FileTransferType : std::int32_t { SFTP = 0 };

// "SFTP", or the number for any other value.
std::string FileTransferTypeName(FileTransferType type);

class FileTransferManager : public FileTransferManagerInterface {
  public:
    // Filled by the session client from the streamer's grant: the server's
    // address and port, the user name as granted (may be empty) and the
    // session password, and how the server's host key is trusted.
    struct Config {
        FileTransferType type = FileTransferType::SFTP;
        std::string host;
        std::uint16_t port = 0;
        std::string user;
        Kestro::SecretString password;
        SftpHostKeyTrust hostKeyTrust;
    };

    // What the manager hands the channel it creates.
    struct ChannelCallbacks {
        std::function<void(bool)> onSessionStarted;
        FileTransferChannel::NotificationCallback onNotification;
        FileTransferChannel::StartedCallback onStarted;
        FileTransferChannel::ProgressCallback onProgress;
        FileTransferChannel::EndedCallback onEnded;
    };
    // Makes the channel at each Start; the default makes an SftpClientChannel.
    using ChannelFactory =
        std::function<std::shared_ptr<FileTransferChannel>(const Config& config, ChannelCallbacks callbacks)>;
    // Sends one metric (name, version, values); the default is the engine's
    // renderer-metric road.
    using MetricSender =
        std::function<void(std::string_view metric, std::uint32_t version, nlohmann::json values)>;

    FileTransferManager(EventCallback eventCallback, std::weak_ptr<ChannelsObserver> observer,
                        std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId,
                        Config config, ChannelFactory channelFactory = {}, MetricSender metricSender = {});
    // Stops the engine when the owner did not, so that no report reaches a
    // released manager.
    ~FileTransferManager() override;

    std::int32_t Start() override;
    std::int32_t Resume() override;
    std::int32_t Pause() override;
    std::int32_t Stop() override;

    bool upload(const std::vector<Transfer>& transfers) override;
    // The remote status queries run on the engine thread: true when the
    // request was handed over.
    bool download(const std::vector<Transfer>& transfers) override;
    bool cancel(const std::vector<uint64_t>& ids) override;
    bool hasOngoingTransfers() override;

  private:
    struct TransferBatch {
        uint64_t id = 0;
        FileTransferDirection direction = FileTransferDirection::Undefined;
        uint64_t fileCount = 0;
        uint64_t directoryCount = 0;
        uint64_t startedCount = 0;
        uint64_t endedCount = 0;
        uint64_t totalSize = 0;
        // Requests and folder listings of this batch still adding files.
        uint64_t openListings = 0;
        bool readyReported = false;
    };
    struct DirectoryTransfer {
        FileTransferTransaction transaction;
        uint64_t id = 0;
        uint64_t batchId = 0;
        uint64_t totalFiles = 0;
        uint64_t succeeded = 0;
        uint64_t failed = 0;
        uint64_t remaining = 0;  // queued and not ended yet
        bool listed = false;     // every file of the tree was handed over
    };

    std::shared_ptr<FileTransferChannel> currentChannel() const;
    // A fresh batch or folder id: the monotonic clock's ticks, never repeated.
    uint64_t newId();

    // The batch operations: the number of files queued and folders begun.
    // `inFolder` marks the files of a folder copy, which never start another
    // folder copy (a link to a folder must not walk the tree again).
    struct BatchOutcome {
        uint64_t files = 0;
        uint64_t folders = 0;
    };
    BatchOutcome uploadBatch(uint64_t batchId, std::vector<Transfer> transfers, bool inFolder);
    // Engine thread.
    BatchOutcome downloadBatch(uint64_t batchId, std::vector<Transfer> transfers, bool inFolder);
    // Lists the transfers as ongoing (skipping ids already ongoing), hands
    // them to the channel and takes the refused ones back; the accepted ones.
    std::vector<Transfer> queueTransfers(std::vector<Transfer> transfers);
    // Opens the batch when absent (reporting its start); counts one open
    // listing. True when this call created it.
    bool openBatchListing(uint64_t batchId, FileTransferDirection direction);
    // Adds what a listing queued, ends it and closes the batch when done.
    void finishBatchListing(uint64_t batchId, uint64_t files, uint64_t folders);
    void updateTransferBatch(uint64_t batchId, uint64_t files, uint64_t folders);
    // Batch lock held: reports ready or closes the batch when its counts say so.
    void checkBatch(TransferBatch& batch);
    void closeTransferBatch(uint64_t batchId);
    void reportFailingNonStartedTransfer(const Transfer& transfer, FileTransferStatus status);
    bool findOngoing(const FileTransferTransaction& transaction, Transfer& found);

    // Folder copies (engine thread).
    void uploadDirectory(const Transfer& transfer);
    void downloadDirectory(const Transfer& transfer);
    void uploadDirectoryContent(uint64_t folderId, const std::string& localBase,
                                const std::string& remoteBase, const Directory& folder);
    // `folderFd` is the open local folder of `localBase` (owned by the caller).
    void downloadDirectoryContent(uint64_t folderId, int folderFd, const std::string& localBase,
                                  const std::string& remoteBase, const Directory& folder);
    // Marks the folder copy listed, closes it when nothing is left and ends
    // its batch listing.
    void finishDirectoryListing(uint64_t folderId);
    // One file of a folder copy ended; `neverQueued` for one that failed
    // before it reached the channel. Nothing for folder id 0.
    void endFolderFile(uint64_t folderId, bool succeeded, bool neverQueued);
    void closeDirectoryWhenDone(uint64_t folderId);

    // Conclusion of one copy (engine thread): the path to report.
    std::string concludeFileUpload(const Transfer& transfer,
                                   const FileTransferChannel::TransferResult& result,
                                   FileTransferStatus& status);
    std::string concludeFileDownload(const Transfer& transfer,
                                     const FileTransferChannel::TransferResult& result,
                                     FileTransferStatus& status);

    // The channel's callbacks.
    void onSessionStarted(bool success);
    void onChannelNotification(FileTransferChannelNotification notification);
    void onTransferStarted(const FileTransferTransaction& transaction, uint64_t totalSize);
    void onTransferProgress(const FileTransferTransaction& transaction, int32_t percent,
                            uint64_t transferred);
    void onTransferEnded(const FileTransferChannel::TransferResult& result);
    void sendEndedMetric(const Transfer& transfer, const FileTransferChannel::TransferResult& result,
                         const std::string& localPath, FileTransferStatus status);

    const Config m_Config;
    const ChannelFactory m_ChannelFactory;
    const MetricSender m_MetricSender;
    std::shared_ptr<BaseEngine> m_Engine;

    mutable std::mutex m_ChannelMutex;
    std::shared_ptr<FileTransferChannel> m_Channel;

    std::mutex m_OngoingMutex;
    std::vector<Transfer> m_Ongoing;

    std::recursive_mutex m_BatchMutex;
    std::unordered_map<uint64_t, TransferBatch> m_Batches;

    std::unordered_map<uint64_t, DirectoryTransfer> m_Folders;  // engine thread

    std::atomic<uint64_t> m_LastId{0};
};

}  // namespace QOZ
