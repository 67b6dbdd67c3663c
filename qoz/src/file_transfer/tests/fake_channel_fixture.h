// A file-transfer channel over an in-memory remote disk, for the manager
// and explorer tests: remote listings, statuses and files are set by the
// test; copies either finish on their own (auto mode) or wait until the test
// ends them. Reports run on the engine thread that hosts the channel.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file_transfer/file_transfer_manager.h"
#include "filetransfer/file_transfer_channel.h"

namespace KestroTest {

class FakeTransferChannel : public FileTransferChannel {
  public:
    struct RemoteEntry {
        bool folder = false;
        uint64_t size = 0;
        uint32_t mode = 0644;
    };

    explicit FakeTransferChannel(QOZ::FileTransferManager::ChannelCallbacks callbacks);
    ~FakeTransferChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override { return m_State.load() == State::Running; }
    State getChannelState() override { return m_State.load(); }

    SftpError rename(const std::string& from, const std::string& to) override;
    SftpError removeFile(const std::string& path) override;
    SftpError stat(const std::string& path, uv_stat_t& status) override;
    SftpError exists(const std::string& path, bool& exists) override;
    SftpError createDirectory(const std::string& path, uint16_t mode) override;
    SftpError removeDirectory(const std::string& path) override;
    SftpError readDirectory(const std::string& path, Directory& directory) override;
    SftpError getTransferProgress(const FileTransferTransaction& transaction, int32_t& percent) override;
    bool hasOngoingTransfers() override;
    bool canQueue(const FileTransferTransaction& transaction) override;
    void addToQueue(const std::vector<FileTransferTransaction>& transactions) override;
    bool canCancel(const FileTransferTransaction& transaction) override;
    void addToCancel(const std::vector<FileTransferTransaction>& transactions) override;

    // Test set-up (any thread).
    void setAutoComplete(bool on) { m_AutoComplete = on; }
    // Called (on the queueing thread) after each accepted batch of copies.
    void setOnQueued(std::function<void()> onQueued) { m_OnQueued = std::move(onQueued); }
    void refuse(const std::string& path);  // a local or remote path the channel will not queue
    void putRemote(const std::string& path, RemoteEntry entry);
    void putListing(const std::string& path, Directory listing);
    void failListing(const std::string& path);
    bool hasRemote(const std::string& path);
    uint32_t remoteMode(const std::string& path);
    std::vector<FileTransferTransaction> held();
    // Ends a held copy with `status` on the engine thread.
    void complete(const FileTransferTransaction& transaction, FileTransferStatus status);
    std::vector<std::string> listed();  // every listed path, in order

  private:
    void post(std::function<void()> work);
    void run(const FileTransferTransaction& transaction, FileTransferStatus status);
    static void OnWake(uv_async_t* handle);

    std::function<void(bool)> m_OnSession;
    std::function<void()> m_OnQueued;
    std::atomic<State> m_State{State::Stopped};
    std::atomic<bool> m_AutoComplete{false};
    uv_async_t* m_Wake = nullptr;

    std::mutex m_Mutex;
    std::vector<std::function<void()>> m_Work;
    std::vector<FileTransferTransaction> m_Held;
    std::set<std::string> m_Refused;
    std::map<std::string, RemoteEntry> m_Remote;
    std::map<std::string, Directory> m_Listings;
    std::set<std::string> m_FailedListings;
    std::vector<std::string> m_Listed;
};

}  // namespace KestroTest
