// The engine's file-transfer manager as the session client sees it: the
// record of one file (or folder) copy it tracks, and the four requests the
// client makes besides starting and stopping. Reports leave the manager as
// KestroFileTransferEvents through one callback.
// Transfer and its helpers are plain values: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel_manager/channel_manager.h"
#include "events/control_events.h"
#include "filetransfer/file_transfer_types.h"

namespace QOZ {

// The suffix of the temporary name every copy is written under.
inline constexpr std::string_view kTemporaryTransferSuffix = ".kestronload";

// A name fit for the VM's file system: control bytes (0-31, 127) dropped,
// each of < > : " \ | ? * turned into '_', every other byte kept.
std::string CleanRemoteFileName(std::string_view name);

// The identifier of the copies between `localPath` and `remotePath`: equal
// for equal paths (doubled separators do not count), whatever the direction.
uint64_t TransferId(const std::string& localPath, const std::string& remotePath);

class FileTransferManagerInterface : public ChannelManager {
  public:
    struct Transfer {
        // The paths the channel reads and writes: the destination side is a
        // temporary name.
        FileTransferTransaction transaction;
        std::string finalLocalPath;   // what the user asked for
        std::string finalRemotePath;  // what the user asked for, cleaned on upload
        uint64_t id = 0;
        uint64_t directoryId = 0;  // the folder copy the file belongs to; 0 when asked for by itself
        uint64_t batchId = 0;

        // A copy of `localPath` to `remotePath` (upload) or back (any other
        // direction), with its temporary name and id.
        static Transfer Make(const std::string& localPath, const std::string& remotePath,
                             FileTransferDirection direction);

        // "[local]|{} => [remote]|{}" for uploads, "[remote]|{} => [local]|{}" otherwise.
        std::string toString() const;
    };

    using EventCallback = std::function<void(KestroFileTransferEvents)>;

    // Stream type FILETRANSFER. The event callback may be empty (reports are
    // then dropped); it is called on whichever thread made the report.
    FileTransferManagerInterface(EventCallback eventCallback, std::weak_ptr<ChannelsObserver> observer,
                                 std::weak_ptr<Kestro::ChannelManager::Client> quicClient,
                                 std::int32_t clientId);
    ~FileTransferManagerInterface() override;

    // Main thread. True when the request was taken (anything queued, a
    // folder copy begun, or the work handed to the manager's thread).
    virtual bool upload(const std::vector<Transfer>& transfers) = 0;
    virtual bool download(const std::vector<Transfer>& transfers) = 0;
    // Main thread. True when the channel accepted at least one cancel request.
    virtual bool cancel(const std::vector<uint64_t>& ids) = 0;
    // Any thread.
    virtual bool hasOngoingTransfers() = 0;

  protected:
    // Any thread: hands the report to the callback when there is one.
    void report(KestroFileTransferEvents event) const;

  private:
    const EventCallback m_EventCallback;
};

}  // namespace QOZ
