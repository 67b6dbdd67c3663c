#pragma once
// OpenSSH's sshd as an SFTP peer on loopback: a throw-away account with a
// random password, a temporary host key and configuration, our own sshd
// process (never the system's service) on a free port, and the account
// removed afterwards. Needs root, as CI runs. Test thread only.
#include <memory>
#include <string>

#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace KestroTest {

class SshdPeer {
  public:
    // `sftpSubsystem` is the command sshd runs for SFTP sessions (a test's
    // own server speaking SFTP on its standard input and output, or sshd's
    // built-in one).
    explicit SshdPeer(const std::string& sftpSubsystem = "internal-sftp -l INFO");
    ~SshdPeer();
    SshdPeer(const SshdPeer&) = delete;
    SshdPeer& operator=(const SshdPeer&) = delete;

    // Whether the account, key and server are up; `error` says what failed.
    bool ready() const { return m_Ready; }
    const std::string& error() const { return m_Error; }

    uint16_t port() const { return m_Port; }
    const std::string& user() const { return m_User; }
    const std::string& password() const { return m_Password; }
    // The account's home, where SFTP sessions start (owned by the account).
    const std::string& home() const { return m_Home; }
    // "SHA256:<base64>" of the current host key.
    const std::string& hostKeyFingerprint() const { return m_Fingerprint; }
    // Everything sshd logged so far.
    std::string log() const;

    // Kills (SIGKILL) every connection's sshd processes, the listener stays:
    // the connections drop as when the VM goes away.
    void killSessions();

    // Stops sshd, makes a new host key and starts it again on the same port.
    bool restartWithNewHostKey();

  private:
    bool makeHostKey();
    bool startServer();
    void fail(const std::string& what);

    TempDir m_Dir{"kestro-sshd"};
    std::unique_ptr<PeerProcess> m_Server;
    std::string m_User;
    std::string m_Password;
    std::string m_Home;
    std::string m_Fingerprint;
    std::string m_Config;
    uint16_t m_Port = 0;
    bool m_UserMade = false;
    bool m_Ready = false;
    std::string m_Error;
};

}  // namespace KestroTest
