/*
 * Runs file-transfer work over one blocking libssh SFTP session. start connects, checks the host
 * key against the channel's trust record, authenticates with the password and opens SFTP, then
 * creates the loop handles and moves to Running. stop closes the handles, winds down file sessions
 * and wipes the password. Each remote file operation takes the session lock, returns NoConnection
 * when no SFTP session exists, and turns libssh failures into SftpError through lastSftpError.
 * rename and removeFile first take the file-session table lock and refuse paths a copy is using.
 */
#include "filetransfer/src/sftp/sftp_client_channel.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "logger/logger.h"

namespace {

void SshLogHandler(int priority, const char* /*function*/, const char* message, void* /*userdata*/) {
    // Only warnings keep their level; every other libssh priority, the verbose ones included, is
    // logged as info.
    if (priority == SSH_LOG_WARNING) {
        KLOG_WARN("libssh: {}", message);
    } else {
        KLOG_INFO("libssh: {}", message);
    }
}

bool SamePath(const std::string& a, const std::filesystem::path& b) {
    // std::filesystem::path compares element by element, so "/d//f" matches "/d/f" while "/d/f/"
    // does not.
    return std::filesystem::path(a) == b;
}

}  // namespace

int GetSshLogLevel() {
    const char* value = std::getenv("KESTRO_DBG_SSH");
    if (value == nullptr) {
        return SSH_LOG_WARNING;
    }
    const std::string text(value);
    // Matching is exact and case-sensitive: "ssh_log_packet" or any other text falls back to
    // SSH_LOG_WARNING, as does an unset variable.
    if (text == "SSH_LOG_NOLOG") return SSH_LOG_NOLOG;
    if (text == "SSH_LOG_WARNING") return SSH_LOG_WARNING;
    if (text == "SSH_LOG_PROTOCOL") return SSH_LOG_PROTOCOL;
    if (text == "SSH_LOG_PACKET") return SSH_LOG_PACKET;
    if (text == "SSH_LOG_FUNCTIONS") return SSH_LOG_FUNCTIONS;
    return SSH_LOG_WARNING;
}

SftpClientChannel::SftpClientChannel(std::string host, uint16_t port, std::string user,
                                     Kestro::SecretString password, SftpHostKeyTrust trust,
                                     SessionStartedCallback onSessionStarted,
                                     NotificationCallback onNotification, StartedCallback onStarted,
                                     ProgressCallback onProgress, EndedCallback onEnded)
    : FileTransferChannel(std::move(onNotification), std::move(onStarted), std::move(onProgress),
                          std::move(onEnded)),
      m_Host(std::move(host)),
      m_Port(port),
      m_User(std::move(user)),
      m_Password(std::move(password)),
      m_Trust(std::move(trust)),
      m_OnSessionStarted(std::move(onSessionStarted)) {}

SftpClientChannel::~SftpClientChannel() {
    // Memory only: the session was closed by stop.
    wipePassword();
}

void SftpClientChannel::wipePassword() {
    // The secret is ours: clear its bytes before the memory is given back.
    auto& clear = const_cast<std::string&>(m_Password.Reveal());
    if (!clear.empty()) {
        ::explicit_bzero(clear.data(), clear.size());
    }
    m_Password = Kestro::SecretString();
}

bool SftpClientChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    bool created = false;
    {
        std::lock_guard lock(m_SessionMutex);
        m_Loop = loop;
        created = createSessionAndSettingOptions();
    }
    // The callback runs after the session lock is released and hears about a failed set-up too,
    // before any loop handle exists.
    if (m_OnSessionStarted) {
        m_OnSessionStarted(created);
    }
    // A failed start goes through stop, which moves the state on to Stopped and wipes the
    // password, so returning false leaves no Starting state behind.
    if (!created || !createHandles()) {
        stop();
        return false;
    }
    setState(m_State, State::Running);
    // Work handed over before the start is taken up now.
    scheduleWrite();
    scheduleQueuedProcessing();
    scheduleCancel();
    return true;
}

bool SftpClientChannel::stop() {
    const State state = m_State.load();
    // Repeated calls are harmless: Stopping and Stopped return true at once, and every other path
    // returns true as well.
    if (state == State::Stopping) {
        KLOG_INFO("SftpClientChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("SftpClientChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    closeHandles();
    // Running copies end as their readers stop; the last one closes the session.
    stopFileSessions();
    wipePassword();
    setState(m_State, State::Stopped);
    return true;
}

bool SftpClientChannel::isRunning() {
    {
        std::lock_guard lock(m_SessionMutex);
        // Either libssh object still allocated counts as running; without them, only an active
        // write or cancel handle does.
        if (m_Ssh != nullptr || m_Sftp != nullptr) {
            return true;
        }
    }
    const auto active = [](uv_async_t* handle) {
        return handle != nullptr && uv_is_active(reinterpret_cast<uv_handle_t*>(handle)) != 0;
    };
    return active(m_WriteHandle) || active(m_CancelHandle);
}

bool SftpClientChannel::createSessionAndSettingOptions() {
    m_Ssh = ssh_new();
    if (m_Ssh == nullptr) {
        KLOG_ERROR("failed to create ssh session");
        return false;
    }
    const int verbosity = GetSshLogLevel();
    const long timeout = kSftpSessionTimeoutSeconds;
    const int strict = 1;
    const bool processConfig = false;
    ssh_options_set(m_Ssh, SSH_OPTIONS_HOST, m_Host.c_str());
    ssh_options_set(m_Ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(m_Ssh, SSH_OPTIONS_PORT, &m_Port);
    ssh_options_set(m_Ssh, SSH_OPTIONS_USER, m_User.c_str());
    ssh_options_set(m_Ssh, SSH_OPTIONS_TIMEOUT, &timeout);
    // The host key is checked by us against our own trust record; libssh's
    // known-hosts files are not consulted.
    ssh_options_set(m_Ssh, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict);
    // With config processing off, the SSH configuration files cannot change the host, port or
    // other options set here.
    ssh_options_set(m_Ssh, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_options_set(m_Ssh, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(m_Ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_set_log_callback(SshLogHandler);

    if (ssh_connect(m_Ssh) != SSH_OK) {
        KLOG_ERROR("error connecting to {}: {}", m_Host, ssh_get_error(m_Ssh));
        return false;
    }
    // The host key is verified before the password leaves the process, so a refused server never
    // receives it.
    if (!checkHostKey()) {
        return false;
    }
    if (ssh_userauth_password(m_Ssh, nullptr, m_Password.Reveal().c_str()) != SSH_AUTH_SUCCESS) {
        KLOG_ERROR("failed to auth to {}@{}:{} with password: {}", m_User, m_Host, m_Port,
                   ssh_get_error(m_Ssh));
        return false;
    }
    KLOG_INFO("connected to {}@{}:{}", m_User, m_Host, m_Port);

    m_Sftp = sftp_new(m_Ssh);
    if (m_Sftp == nullptr) {
        KLOG_ERROR("sftp_session new failed: {}", ssh_get_error(m_Ssh));
        return false;
    }
    if (sftp_init(m_Sftp) != SSH_OK) {
        const int code = sftp_get_error(m_Sftp);
        // The one libssh code is printed both ways: 3 shows as "PermissionDenied (SFTP error:
        // PermissionDenied)", 4 as "UnknownError (SFTP error: Failure)".
        KLOG_ERROR("sftp_session init failed: {} (SFTP error: {})",
                   FileTransferStatusLogName(toFileTransferStatus(code)), SftpErrorName(toSftpError(code)));
        return false;
    }
    return true;
}

bool SftpClientChannel::checkHostKey() {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(m_Ssh, &key) != SSH_OK || key == nullptr) {
        KLOG_ERROR("Host key of {}:{} unavailable: {}", m_Host, m_Port, ssh_get_error(m_Ssh));
        return false;
    }
    unsigned char* hash = nullptr;
    size_t hashLength = 0;
    const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength);
    // The key is freed as soon as it is hashed, and the raw hash as soon as it is rendered as
    // text, so no later return has to free them.
    ssh_key_free(key);
    if (rc != SSH_OK) {
        KLOG_ERROR("Host key of {}:{} cannot be hashed", m_Host, m_Port);
        return false;
    }
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr) {
        KLOG_ERROR("Host key of {}:{} cannot be hashed", m_Host, m_Port);
        return false;
    }
    const std::string fingerprint(text);
    ssh_string_free_char(text);
    std::string error;
    // The textual SHA-256 fingerprint is all the trust record is checked against; `error` carries
    // the refusal's reason into the log.
    if (!CheckSftpHostKey(m_Trust, fingerprint, error)) {
        KLOG_ERROR("Host key of {}:{} refused: {}", m_Host, m_Port, error);
        return false;
    }
    KLOG_INFO("Host key of {}:{} trusted: {}", m_Host, m_Port, fingerprint);
    return true;
}

void SftpClientChannel::closeSession() {
    std::lock_guard lock(m_SessionMutex);
    // SFTP is freed before the SSH session it runs on; the null checks make a second call do
    // nothing.
    if (m_Sftp != nullptr) {
        sftp_free(m_Sftp);
        m_Sftp = nullptr;
    }
    if (m_Ssh != nullptr) {
        ssh_disconnect(m_Ssh);
        ssh_free(m_Ssh);
        m_Ssh = nullptr;
    }
}

int SftpClientChannel::lastSftpError() {
    if (m_Sftp == nullptr) {
        // Callers hold the session lock; it is recursive, so methods already holding it can call
        // this.
        return static_cast<int>(SftpError::NoConnection);
    }
    return sftp_get_error(m_Sftp);
}

bool SftpClientChannel::isRemotePathInUse(const std::string& path) const {
    // A linear scan over every file session in either direction: a download and an upload of the
    // same remote path both block it.
    for (const auto& [transaction, session] : m_FileSessions) {
        if (SamePath(path, transaction.remotePath)) {
            return true;
        }
    }
    return false;
}

SftpError SftpClientChannel::rename(const std::string& from, const std::string& to) {
    // The table lock is taken before the session lock, as in the declared lock order, and is held
    // through the server call, so the in-use check and the rename happen under one table lock.
    std::lock_guard table(m_TableMutex);
    if (isRemotePathInUse(from) || isRemotePathInUse(to)) {
        return SftpError::ConflictWithTransferInProgress;
    }
    std::lock_guard lock(m_SessionMutex);
    if (m_Sftp == nullptr) {
        return SftpError::NoConnection;
    }
    // The plain SFTP rename: the server refuses an existing target.
    if (sftp_rename(m_Sftp, from.c_str(), to.c_str()) < 0) {
        return toSftpError(lastSftpError());
    }
    return SftpError::Successful;
}

SftpError SftpClientChannel::removeFile(const std::string& path) {
    std::lock_guard table(m_TableMutex);
    if (isRemotePathInUse(path)) {
        return SftpError::ConflictWithTransferInProgress;
    }
    std::lock_guard lock(m_SessionMutex);
    if (m_Sftp == nullptr) {
        return SftpError::NoConnection;
    }
    if (sftp_unlink(m_Sftp, path.c_str()) < 0) {
        return toSftpError(lastSftpError());
    }
    return SftpError::Successful;
}

SftpError SftpClientChannel::stat(const std::string& path, uv_stat_t& status) {
    std::lock_guard lock(m_SessionMutex);
    if (m_Sftp == nullptr) {
        return SftpError::NoConnection;
    }
    sftp_attributes attributes = sftp_stat(m_Sftp, path.c_str());
    if (attributes == nullptr) {
        return toSftpError(lastSftpError());
    }
    // Zeroed first, so fields SFTP does not carry, such as device, inode and link count, stay 0;
    // st_mode takes the server's permissions field as sent.
    status = uv_stat_t{};
    status.st_mode = attributes->permissions;
    status.st_uid = attributes->uid;
    status.st_gid = attributes->gid;
    status.st_size = attributes->size;
    status.st_flags = attributes->flags;
    status.st_atim.tv_sec = attributes->atime;
    status.st_atim.tv_nsec = attributes->atime_nseconds;
    status.st_mtim.tv_sec = attributes->mtime;
    status.st_mtim.tv_nsec = attributes->mtime_nseconds;
    status.st_birthtim.tv_sec = static_cast<uint32_t>(attributes->createtime);
    status.st_birthtim.tv_nsec = attributes->createtime_nseconds;
    sftp_attributes_free(attributes);
    return SftpError::Successful;
}

SftpError SftpClientChannel::exists(const std::string& path, bool& exists) {
    std::lock_guard lock(m_SessionMutex);
    if (m_Sftp == nullptr) {
        return SftpError::NoConnection;
    }
    sftp_attributes attributes = sftp_stat(m_Sftp, path.c_str());
    if (attributes != nullptr) {
        sftp_attributes_free(attributes);
        exists = true;
        return SftpError::Successful;
    }
    const int code = lastSftpError();
    // Only no-such-file counts as a clean "absent"; a missing folder higher up (NoSuchPath, 10) or
    // a permission error is returned as an error and `exists` is left untouched.
    if (code == SSH_FX_NO_SUCH_FILE) {
        exists = false;
        return SftpError::Successful;
    }
    return toSftpError(code);
}

SftpError SftpClientChannel::createDirectory(const std::string& path, uint16_t mode) {
    std::lock_guard lock(m_SessionMutex);
    if (m_Sftp == nullptr) {
        return SftpError::NoConnection;
    }
    // Only permission bits travel: no set-user-ID, set-group-ID or sticky bit.
    if (sftp_mkdir(m_Sftp, path.c_str(), mode & 0777) < 0) {
        return toSftpError(lastSftpError());
    }
    return SftpError::Successful;
}

SftpError SftpClientChannel::removeDirectory(const std::string& path) {
    std::lock_guard lock(m_SessionMutex);
    if (m_Sftp == nullptr) {
        return SftpError::NoConnection;
    }
    if (sftp_rmdir(m_Sftp, path.c_str()) < 0) {
        return toSftpError(lastSftpError());
    }
    return SftpError::Successful;
}

SftpError SftpClientChannel::readDirectory(const std::string& path, Directory& directory) {
    std::lock_guard lock(m_SessionMutex);
    if (m_Sftp == nullptr) {
        return SftpError::NoConnection;
    }
    sftp_dir dir = sftp_opendir(m_Sftp, path.c_str());
    if (dir == nullptr) {
        return toSftpError(lastSftpError());
    }
    // Entries are appended to `directory` and its earlier contents are kept; links are listed as
    // files, and entries of other types (special or unknown) are dropped.
    while (sftp_attributes entry = sftp_readdir(m_Sftp, dir)) {
        if (entry->name != nullptr) {
            if (entry->type == SSH_FILEXFER_TYPE_REGULAR || entry->type == SSH_FILEXFER_TYPE_SYMLINK) {
                directory.files.emplace_back(entry->name);
            } else if (entry->type == SSH_FILEXFER_TYPE_DIRECTORY) {
                directory.subdirectories.push_back(Directory{entry->name, {}, {}});
            }
        }
        sftp_attributes_free(entry);
    }
    // No entry without the end of the folder is a failed listing, never a
    // complete one: a partial folder must not look whole.
    SftpError result = SftpError::Successful;
    if (!sftp_dir_eof(dir)) {
        const int code = lastSftpError();
        // A readdir that stopped early while libssh reports SSH_FX_OK is treated as a lost
        // connection; entries read before the failure stay in `directory` even then.
        result = code == SSH_FX_OK ? SftpError::ConnectionLost : toSftpError(code);
    }
    // A close failure is reported only when the listing itself succeeded, so the first error wins.
    if (sftp_closedir(dir) < 0 && result == SftpError::Successful) {
        result = toSftpError(lastSftpError());
    }
    return result;
}
