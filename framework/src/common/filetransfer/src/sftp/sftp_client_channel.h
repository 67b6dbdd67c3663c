// The file-transfer channel over SFTP (libssh, blocking mode). start and
// stop run on the engine thread that hosts the channel; the remote file
// operations may be called from any thread and block until the server
// answered. Every libssh call of the channel is made under one session lock.
//
// Before the password is sent, the server's host key is checked against the
// channel's SftpHostKeyTrust; a refused key fails the start.
//
// Copies: a transaction handed to addToQueue is examined (source status),
// queued with a file session, opened (at most kMaxConcurrentCopies at a time)
// and copied in 64 KiB chunks: uploads written on the loop thread, downloads
// read on the libuv pool. Every accepted transaction gets one started and one
// ended report. Lock order: active list, new list, queued list, cancel list,
// file-session table, session lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "filetransfer/file_transfer_channel.h"
#include "filetransfer/src/sftp/sftp_host_key_trust.h"
#include "logger/secret.h"

struct ssh_session_struct;
struct sftp_session_struct;
struct sftp_file_struct;
class SftpFileReader;
namespace KestroUtils {
class FileReader;
class FileWriter;
}  // namespace KestroUtils

// Bounds the connection and every request made on the session.
inline constexpr long kSftpSessionTimeoutSeconds = 30;
// Copies open at one time; the others wait in the queued list.
inline constexpr std::size_t kMaxConcurrentCopies = 64;
// Chunk of local reads, remote reads and the local writer's buffer.
inline constexpr std::size_t kTransferChunkSize = 65536;
// Download data waiting for the local disk above which the remote reads pause.
inline constexpr uint64_t kDownloadHighWaterMark = 8ull * 1024 * 1024;

class SftpClientChannel : public FileTransferChannel {
  public:
    // Takes the outcome of the session set-up (engine thread).
    using SessionStartedCallback = std::function<void(bool)>;

    SftpClientChannel(std::string host, uint16_t port, std::string user, Kestro::SecretString password,
                      SftpHostKeyTrust trust, SessionStartedCallback onSessionStarted,
                      NotificationCallback onNotification, StartedCallback onStarted,
                      ProgressCallback onProgress, EndedCallback onEnded);
    ~SftpClientChannel() override;

    // Engine thread: connects, checks the host key, authenticates and opens
    // the SFTP session; true when the channel is Running.
    bool start(uv_loop_s* loop) override;
    // Engine thread: closes the session and wipes the password.
    bool stop() override;
    bool isRunning() override;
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

  private:
    struct DrainGate;
    struct FileSession {
        std::shared_ptr<KestroUtils::FileReader> localReader;
        std::shared_ptr<SftpFileReader> remoteReader;
        std::shared_ptr<KestroUtils::FileWriter> localWriter;
        std::shared_ptr<DrainGate> drain;
        uint64_t mode = 0;
        uint64_t size = 0;
        uint64_t transferred = 0;
        uint64_t lastReportedPercent = 0;
        FileTransferStatus status = FileTransferStatus::InProgress;
        std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
    };
    struct PendingEnd {
        FileTransferTransaction transaction;
        FileTransferStatus status;
        uint64_t total;
    };

    // Loop thread.
    void enqueueNewTransactions();
    void processQueuedTransactions();
    void executeCancel();
    FileTransferStatus initUpload(const FileTransferTransaction& transaction, uint64_t size,
                                  sftp_file_struct* file);
    FileTransferStatus initDownload(const FileTransferTransaction& transaction, uint64_t size, uint64_t mode,
                                    sftp_file_struct* file);
    bool onFileSessionReadChunk(const FileTransferTransaction& transaction, sftp_file_struct* file,
                                const uint8_t* data, uint64_t size);
    void onFileSessionEnded(const FileTransferTransaction& transaction, sftp_file_struct* file, bool success);
    void stopFileSessions();
    void closeSessionWhenIdle();
    void closeRemoteFile(sftp_file_struct* file);
    // Whether the SSH connection is gone (any thread).
    bool connectionLost();
    // Any thread.
    void addTransferredBytes(const FileTransferTransaction& transaction, uint64_t count);
    void setSessionStatusIfInProgress(const FileTransferTransaction& transaction, FileTransferStatus status);
    void removeFileSession(const FileTransferTransaction& transaction);
    void scheduleWrite();
    void scheduleQueuedProcessing();
    void scheduleCancel();
    bool createHandles();
    void closeHandles();

    bool createSessionAndSettingOptions();
    bool checkHostKey();
    void closeSession();
    void wipePassword();
    // Under the session lock: libssh's last SFTP error, or NoConnection
    // when the SFTP session is gone.
    int lastSftpError();
    // Whether `path` is the remote path of a copy holding a file session
    // (table lock held).
    bool isRemotePathInUse(const std::string& path) const;

    std::atomic<State> m_State{State::Stopped};
    std::string m_Host;
    uint32_t m_Port;  // libssh reads the port as an unsigned int
    std::string m_User;
    Kestro::SecretString m_Password;
    SftpHostKeyTrust m_Trust;
    SessionStartedCallback m_OnSessionStarted;

    std::recursive_mutex m_SessionMutex;
    uv_loop_s* m_Loop = nullptr;
    ssh_session_struct* m_Ssh = nullptr;
    sftp_session_struct* m_Sftp = nullptr;

    std::recursive_mutex m_NewMutex;
    std::vector<FileTransferTransaction> m_New;
    std::recursive_mutex m_QueuedMutex;
    std::vector<FileTransferTransaction> m_Queued;
    std::recursive_mutex m_CancelMutex;
    std::vector<FileTransferTransaction> m_Cancel;
    std::mutex m_ActiveMutex;
    std::vector<FileTransferTransaction> m_Active;
    uv_async_t* m_WriteHandle = nullptr;
    uv_async_t* m_QueuedHandle = nullptr;
    uv_async_t* m_CancelHandle = nullptr;
    // Remote readers whose work item has not ended yet: each holds a remote
    // file, so the session stays open until the last one ended.
    std::atomic<int> m_RunningRemoteReaders{0};
    // Set when the channel stops because the connection was lost.
    std::atomic<bool> m_ConnectionLost{false};

    mutable std::mutex m_TableMutex;
    std::unordered_map<FileTransferTransaction, FileSession> m_FileSessions;
};

// libssh verbosity from KESTRO_DBG_SSH ("SSH_LOG_NOLOG" ... "SSH_LOG_FUNCTIONS",
// exact spelling); SSH_LOG_WARNING otherwise.
int GetSshLogLevel();
