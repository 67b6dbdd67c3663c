/*
 * Builds the plain values the manager tracks for each copy. It cleans remote names, derives a
 * copy's id from its two paths and pairs the requested paths with the temporary names the channel
 * writes. It also formats a copy for logs. The interface registers itself as a FILETRANSFER
 * channel manager, and report forwards each event to the stored callback.
 */
#include "file_transfer/file_transfer_manager_interface.h"

#include <fmt/format.h>

namespace QOZ {

std::string CleanRemoteFileName(std::string_view name) {
    std::string cleaned;
    cleaned.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes are dropped rather than replaced, so such a name just gets shorter, while
        // "a:b" becomes "a_b". '/' is kept, so a whole path can be cleaned at once.
        if (byte < 32 || byte == 127) {
            continue;
        }
        switch (c) {
            case '<':
            case '>':
            case ':':
            case '"':
            case '\\':
            case '|':
            case '?':
            case '*':
                cleaned.push_back('_');
                break;
            default:
                cleaned.push_back(c);
        }
    }
    return cleaned;
}

uint64_t TransferId(const std::string& localPath, const std::string& remotePath) {
    // A NUL cannot occur in a path, so no two pairs give the same text.
    std::string key = NormalisedPathText(localPath);
    key.push_back('\0');
    key += NormalisedPathText(remotePath);
    // Make passes the paths as given, before cleaning or suffixing, so an upload and a download
    // between the same pair share one id.
    return static_cast<uint64_t>(std::hash<std::string>{}(key));
}

FileTransferManagerInterface::Transfer FileTransferManagerInterface::Transfer::Make(
    const std::string& localPath, const std::string& remotePath, FileTransferDirection direction) {
    Transfer transfer;
    transfer.transaction.localPath = localPath;
    transfer.transaction.remotePath = remotePath;
    transfer.transaction.direction = direction;
    transfer.finalLocalPath = localPath;
    transfer.finalRemotePath = remotePath;
    // Only the destination gets the temporary suffix. On upload the remote path is cleaned first:
    // "/h/a?b" gives final "/h/a_b" and channel path "/h/a_b.kestronload". On download the local
    // path is suffixed as given.
    if (direction == FileTransferDirection::LocalToRemote) {
        transfer.finalRemotePath = CleanRemoteFileName(remotePath);
        transfer.transaction.remotePath = transfer.finalRemotePath + std::string(kTemporaryTransferSuffix);
    } else {
        transfer.transaction.localPath = localPath + std::string(kTemporaryTransferSuffix);
    }
    transfer.id = TransferId(localPath, remotePath);
    return transfer;
}

std::string FileTransferManagerInterface::Transfer::toString() const {
    // Shows the source the channel reads and the final destination, never the temporary name.
    if (transaction.direction == FileTransferDirection::LocalToRemote) {
        return fmt::format("[local]|{} => [remote]|{}", transaction.localPath.string(), finalRemotePath);
    }
    return fmt::format("[remote]|{} => [local]|{}", transaction.remotePath.string(), finalLocalPath);
}

FileTransferManagerInterface::FileTransferManagerInterface(
    EventCallback eventCallback, std::weak_ptr<ChannelsObserver> observer,
    std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t clientId)
    : ChannelManager(StreamType::FILETRANSFER, std::move(observer), std::move(quicClient), clientId),
      m_EventCallback(std::move(eventCallback)) {}

FileTransferManagerInterface::~FileTransferManagerInterface() = default;

void FileTransferManagerInterface::report(KestroFileTransferEvents event) const {
    if (m_EventCallback) {
        m_EventCallback(std::move(event));
    }
}

}  // namespace QOZ
