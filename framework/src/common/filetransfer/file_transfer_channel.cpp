/*
 * Base behaviour shared by file-transfer channels. It keeps the four callbacks given at
 * construction and passes each batch of transactions through the subclass's canQueue or canCancel,
 * handing the accepted ones to addToQueue or addToCancel. It also turns channel state changes into
 * notifications. The notify helpers let subclasses report a transfer's start, progress and end,
 * each doing nothing when its callback is empty.
 */
#include "filetransfer/file_transfer_channel.h"

#include <utility>

#include "logger/logger.h"

FileTransferChannel::FileTransferChannel(NotificationCallback onNotification, StartedCallback onStarted,
                                         ProgressCallback onProgress, EndedCallback onEnded)
    : m_OnNotification(std::move(onNotification)),
      m_OnStarted(std::move(onStarted)),
      m_OnProgress(std::move(onProgress)),
      m_OnEnded(std::move(onEnded)) {}

std::vector<FileTransferTransaction> FileTransferChannel::queueTransactions(
    const std::vector<FileTransferTransaction>& transactions) {
    // Accepted transactions keep their input order. Rejected ones are only logged, so the caller
    // learns which were taken from the return value alone.
    std::vector<FileTransferTransaction> accepted;
    for (const auto& transaction : transactions) {
        if (canQueue(transaction)) {
            accepted.push_back(transaction);
        } else {
            KLOG_WARN("Cannot queue transaction: {}", transaction.toString());
        }
    }
    // Called even when nothing was accepted, so the subclass also receives empty batches.
    addToQueue(accepted);
    return accepted;
}

std::vector<FileTransferTransaction> FileTransferChannel::cancelTransactions(
    const std::vector<FileTransferTransaction>& transactions) {
    std::vector<FileTransferTransaction> accepted;
    for (const auto& transaction : transactions) {
        if (canCancel(transaction)) {
            accepted.push_back(transaction);
        } else {
            KLOG_WARN("Cannot cancel transaction: {}", transaction.toString());
        }
    }
    // Called even with an empty batch, matching queueTransactions.
    addToCancel(accepted);
    return accepted;
}

void FileTransferChannel::onChannelStateChanged(State oldState, State newState) {
    // States other than Running and Stopped produce no notification, but every change is still
    // logged below.
    if (m_OnNotification) {
        if (newState == State::Running) {
            m_OnNotification(FileTransferChannelNotification::ChannelStarted);
        } else if (newState == State::Stopped) {
            m_OnNotification(FileTransferChannelNotification::ChannelStopped);
        }
    }
    KLOG_INFO("State changed from {} to {}", ToString(oldState), ToString(newState));
}

void FileTransferChannel::notifyTransferStarted(const FileTransferTransaction& transaction,
                                                uint64_t totalBytes) {
    // A missing started callback makes the report a no-op, as for progress and end.
    if (m_OnStarted) {
        m_OnStarted(transaction, totalBytes);
    }
}

void FileTransferChannel::notifyTransferProgress(const FileTransferTransaction& transaction, int32_t percent,
                                                 uint64_t transferred) {
    if (m_OnProgress) {
        m_OnProgress(transaction, percent, transferred);
    }
}

void FileTransferChannel::notifyTransferEnded(const TransferResult& result) {
    if (m_OnEnded) {
        m_OnEnded(result);
    }
}
