// The file-transfer manager of a session as the session client reaches it:
// the client's copies and cancellations go through its control interface.
// Made by SessionManagerFactory; main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/media_controls.h"
#include "file_transfer/file_transfer_manager.h"

namespace QOZ {

class SessionFileTransferManager : public FileTransferManager, public FileTransferControl {
  public:
    using FileTransferManager::FileTransferManager;

    bool Upload(const std::vector<FileCopy>& copies) override;
    // A download's source is the remote file, its destination the local one.
    bool Download(const std::vector<FileCopy>& copies) override;
    bool Cancel(std::uint64_t transferId) override { return cancel({transferId}); }
};

// Where accepted SFTP host keys are recorded: "<home>/.kestro/sftp_known_hosts".
std::string SftpKnownHostsPath(const char* home);

}  // namespace QOZ
