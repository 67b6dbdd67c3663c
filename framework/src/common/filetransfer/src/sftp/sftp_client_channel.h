// The file-transfer channel over SFTP (libssh, blocking mode). start and
// stop run on the engine thread that hosts the channel; the remote file
// operations may be called from any thread and block until the server
// answered. Every libssh call of the channel is made under one session lock.
//
// Before the password is sent, the server's host key is checked against the
// channel's SftpHostKeyTrust; a refused key fails the start.
//
// Copies are not taken yet: canQueue refuses every transaction, so nothing
// is accepted that would never be reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "filetransfer/file_transfer_channel.h"
#include "filetransfer/src/sftp/sftp_host_key_trust.h"
#include "logger/secret.h"

struct ssh_session_struct;
struct sftp_session_struct;

// Bounds the connection and every request made on the session.
inline constexpr long kSftpSessionTimeoutSeconds = 30;

class SftpClientChannel : public FileTransferChannel {
  public:
    // Takes the outcome of the session set-up (engine thread).
    using SessionStartedCallback = std::function<void(bool)>;

    SftpClientChannel(std::string host, uint16_t port, std::string user, Kestro::SecretString password,
                      SftpHostKeyTrust trust, SessionStartedCallback onSessionStarted,
                      NotificationCallback onNotification, StartedCallback onStarted, ProgressCallback onProgress,
                      EndedCallback onEnded);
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

    // Remote paths of the copies that hold a file session.
    mutable std::mutex m_TableMutex;
    std::unordered_set<FileTransferTransaction> m_FileSessions;
};

// libssh verbosity from KESTRO_DBG_SSH ("SSH_LOG_NOLOG" ... "SSH_LOG_FUNCTIONS",
// exact spelling); SSH_LOG_WARNING otherwise.
int GetSshLogLevel();
