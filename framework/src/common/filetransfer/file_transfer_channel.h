// The abstract file-transfer channel: copies files between the local disk
// and the VM and offers the remote file operations the manager and the
// explorer need. SftpClientChannel is the concrete one.
#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "filetransfer/file_transfer_types.h"

class FileTransferChannel : public virtual Channel {
  public:
    struct TransferResult {
        FileTransferTransaction transaction;
        FileTransferStatus status = FileTransferStatus::InProgress;
        uint64_t durationMs = 0;
        uint64_t totalBytes = 0;  // the source's size, 0 when never known
        uint64_t transferredBytes = 0;
    };

    using NotificationCallback = std::function<void(FileTransferChannelNotification)>;
    using StartedCallback = std::function<void(const FileTransferTransaction&, uint64_t totalBytes)>;
    using ProgressCallback =
        std::function<void(const FileTransferTransaction&, int32_t percent, uint64_t transferredBytes)>;
    using EndedCallback = std::function<void(const TransferResult&)>;

    // The notification callback is required; the other three may be empty.
    // The callbacks run on the channel's engine thread, except the progress
    // of downloads, which runs on a libuv pool thread.
    FileTransferChannel(NotificationCallback onNotification, StartedCallback onStarted,
                        ProgressCallback onProgress, EndedCallback onEnded);
    ~FileTransferChannel() override = default;

    // Any thread. Each transaction is offered to canQueue; the accepted ones
    // go to addToQueue (even when none is) and are returned.
    std::vector<FileTransferTransaction> queueTransactions(
        const std::vector<FileTransferTransaction>& transactions);
    // Any thread. The same walk with canCancel and addToCancel.
    std::vector<FileTransferTransaction> cancelTransactions(
        const std::vector<FileTransferTransaction>& transactions);

    // Thread that changed the state: Running sends ChannelStarted, Stopped
    // sends ChannelStopped.
    void onChannelStateChanged(State oldState, State newState) override;

    // Remote file operations: any thread, blocking until the server answered.
    virtual SftpError rename(const std::string& from, const std::string& to) = 0;
    virtual SftpError removeFile(const std::string& path) = 0;
    virtual SftpError stat(const std::string& path, uv_stat_t& status) = 0;
    virtual SftpError exists(const std::string& path, bool& exists) = 0;
    virtual SftpError createDirectory(const std::string& path, uint16_t mode) = 0;
    virtual SftpError removeDirectory(const std::string& path) = 0;
    virtual SftpError readDirectory(const std::string& path, Directory& directory) = 0;
    // Any thread.
    virtual SftpError getTransferProgress(const FileTransferTransaction& transaction, int32_t& percent) = 0;
    virtual bool hasOngoingTransfers() = 0;
    virtual bool canQueue(const FileTransferTransaction& transaction) = 0;
    virtual void addToQueue(const std::vector<FileTransferTransaction>& transactions) = 0;
    virtual bool canCancel(const FileTransferTransaction& transaction) = 0;
    virtual void addToCancel(const std::vector<FileTransferTransaction>& transactions) = 0;

  protected:
    void notifyTransferStarted(const FileTransferTransaction& transaction, uint64_t totalBytes);
    void notifyTransferProgress(const FileTransferTransaction& transaction, int32_t percent,
                                uint64_t transferred);
    void notifyTransferEnded(const TransferResult& result);

  private:
    NotificationCallback m_OnNotification;
    StartedCallback m_OnStarted;
    ProgressCallback m_OnProgress;
    EndedCallback m_OnEnded;
};
