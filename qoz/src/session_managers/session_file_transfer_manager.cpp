// The file-transfer manager of a granted session: the streamer's SFTP
// server at the granted port, the session's password, and the host key
// checked against the pin or our own known-hosts file.
#include "session_managers/session_file_transfer_manager.h"

#include <cstdlib>

#include "logger/logger.h"
#include "session_managers/session_manager_factory.h"

namespace QOZ {

namespace {

// At most this many copies are taken from one request; the rest are dropped
// and logged, as the client's own requests are bounded the same way.
constexpr std::size_t kMaxCopiesPerRequest = kMaxRequestedFiles;

std::vector<FileTransferManagerInterface::Transfer> ToManagerTransfers(const std::vector<FileCopy>& copies,
                                                                       FileTransferDirection direction) {
    std::vector<FileTransferManagerInterface::Transfer> transfers;
    for (const auto& copy : copies) {
        if (transfers.size() == kMaxCopiesPerRequest) {
            KLOG_WARN("File transfer: {} copies asked, {} taken", copies.size(), kMaxCopiesPerRequest);
            break;
        }
        const bool upload = direction == FileTransferDirection::LocalToRemote;
        transfers.push_back(FileTransferManagerInterface::Transfer::Make(upload ? copy.source : copy.destination,
                                                                         upload ? copy.destination : copy.source,
                                                                         direction));
    }
    return transfers;
}

}  // namespace

bool SessionFileTransferManager::Upload(const std::vector<FileCopy>& copies) {
    return upload(ToManagerTransfers(copies, FileTransferDirection::LocalToRemote));
}

bool SessionFileTransferManager::Download(const std::vector<FileCopy>& copies) {
    return download(ToManagerTransfers(copies, FileTransferDirection::RemoteToLocal));
}

std::string SftpKnownHostsPath(const char* home) {
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.kestro/sftp_known_hosts";
}

std::shared_ptr<ChannelManager> SessionManagerFactory::MakeFileTransfer(const ManagerRequest& request) {
    const auto& files = request.session.fileTransfer;
    const auto port = SessionPort(files.port, request.portOffset);
    if (!port) {
        KLOG_ERROR("Client {} : file transfer port {} + {} out of range", request.clientId, files.port,
                   request.portOffset);
        return nullptr;
    }
    FileTransferManager::Config config;
    config.host = request.host;
    config.port = *port;
    config.password = files.password;
    config.hostKeyTrust = SftpHostKeyTrustFromEnvironment(SftpKnownHostsPath(std::getenv("HOME")),
                                                          request.host + ":" + std::to_string(*port));
    std::weak_ptr<EventLoopAbstract> loop = request.eventLoop;
    auto post = [loop](KestroFileTransferEvents event) {
        if (auto target = loop.lock()) {
            target->PostEvent(KestroEvent(std::in_place_type<KestroFileTransferEvents>, std::move(event)));
        }
    };
    return std::make_shared<SessionFileTransferManager>(std::move(post), request.observer, request.quicClient,
                                                        request.clientId, std::move(config));
}

}  // namespace QOZ
