/*
 * Sets up a private sshd on loopback for SFTP tests, one step at a time in the constructor: a
 * random throw-away account and password, a free port, a written configuration, a fresh ed25519
 * host key whose SHA-256 fingerprint is read back, and then the sshd process itself. The first
 * step that fails records its reason through fail() and returns, leaving ready() false. sshd runs
 * in the foreground as a PeerProcess, so resetting m_Server stops it. Restarting and killing
 * sessions reuse the same helpers and the process tree below the server's pid.
 */
#include "testing/sshd_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/await_limit.h"

namespace KestroTest {

namespace {

// One draw from std::random_device per hex digit, used for both the user name suffix and the
// password.
std::string RandomHex(std::size_t length) {
    std::random_device device;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[device() % 16]);
    }
    return text;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back; the socket
// is then closed so that sshd can bind the port. Returns 0 on any failure.
uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool PortAnswers(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

SshdPeer::SshdPeer(const std::string& sftpSubsystem) {
    // useradd, chpasswd and the directory under /run all need root.
    if (::geteuid() != 0) {
        fail("the sshd peer needs root (a throw-away account)");
        return;
    }
    m_User = "kestrosftp" + RandomHex(8);
    m_Password = RandomHex(24);
    // sshd and the account must reach the home inside the folder.
    ::chmod(m_Dir.path().c_str(), 0755);
    m_Home = m_Dir.File("home");
    // -m makes the home directory, and -- ends option parsing so the name is never read as an
    // option.
    if (RunCommand({"/usr/sbin/useradd", "-m", "-d", m_Home, "-s", "/bin/sh", "--", m_User}).status != 0) {
        fail("useradd failed");
        return;
    }
    // Set as soon as useradd succeeds, so the destructor removes the account even when a later
    // step fails.
    m_UserMade = true;
    // chpasswd reads "user:password" lines from its standard input, which RunCommand feeds.
    if (RunCommand({"/usr/sbin/chpasswd"}, m_User + ":" + m_Password + "\n").status != 0) {
        fail("chpasswd failed");
        return;
    }
    ::mkdir("/run/sshd", 0755);
    // The probe socket is closed before sshd starts, so the port is chosen now and bound only
    // later.
    m_Port = FreeLoopbackPort();
    if (m_Port == 0) {
        fail("no free port");
        return;
    }
    m_Config = m_Dir.File("sshd_config");
    std::ofstream config(m_Config);
    // AllowUsers admits only the throw-away account, and PidFile none keeps sshd from writing a
    // pid file.
    config << "Port " << m_Port << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << m_Dir.File("host_key") << "\n"
           << "PidFile none\n"
           << "UsePAM no\n"
           << "PasswordAuthentication yes\n"
           << "KbdInteractiveAuthentication no\n"
           << "PubkeyAuthentication no\n"
           << "PermitRootLogin no\n"
           << "StrictModes no\n"
           << "AllowUsers " << m_User << "\n"
           << "LogLevel VERBOSE\n"
           << "Subsystem sftp " << sftpSubsystem << "\n";
    config.close();
    // The configuration names host_key, so the key has to exist before sshd starts.
    if (!makeHostKey() || !startServer()) {
        return;
    }
    m_Ready = true;
}

SshdPeer::~SshdPeer() {
    // Stops and reaps sshd before the account is removed.
    m_Server.reset();
    if (m_UserMade) {
        // The home lies in the temporary folder, removed with it.
        RunCommand({"/usr/sbin/userdel", "-f", "--", m_User});
    }
}

void SshdPeer::fail(const std::string& what) {
    m_Error = what;
    m_Ready = false;
}

bool SshdPeer::makeHostKey() {
    const std::string key = m_Dir.File("host_key");
    // Old key files are removed so that ssh-keygen writes a new pair instead of asking to
    // overwrite.
    std::filesystem::remove(key);
    std::filesystem::remove(key + ".pub");
    // -N "" makes a key without a passphrase, and -q keeps ssh-keygen quiet.
    if (RunCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status != 0) {
        fail("ssh-keygen failed");
        return false;
    }
    // "256 SHA256:<base64> comment (ED25519)"
    const CommandResult listed =
        RunCommand({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", key + ".pub"});
    std::istringstream words(listed.output);
    std::string bits;
    // The first word, the key size, is discarded; the second is the fingerprint.
    words >> bits >> m_Fingerprint;
    if (listed.status != 0 || m_Fingerprint.rfind("SHA256:", 0) != 0) {
        fail("no host key fingerprint");
        return false;
    }
    return true;
}

bool SshdPeer::startServer() {
    // -D keeps sshd in the foreground as this child, and -E writes its log into the folder, where
    // log() reads it.
    m_Server = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", m_Config, "-E", m_Dir.File("sshd.log")});
    // Ready when the port answers; sshd gives no other sign of it.
    const auto deadline = std::chrono::steady_clock::now() + AwaitLimit();
    while (!PortAnswers(m_Port)) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("sshd did not listen: " + log());
            return false;
        }
        // Polled every 20 ms until the await limit; the failure message includes sshd's log.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool SshdPeer::restartWithNewHostKey() {
    // The old sshd is stopped first so the port is free again; the port and configuration are
    // reused as they are.
    m_Server.reset();
    if (!makeHostKey() || !startServer()) {
        return false;
    }
    m_Ready = true;
    return true;
}

namespace {

// The descendants of `pid` (children first listed, then theirs).
std::vector<pid_t> Descendants(pid_t pid) {
    std::vector<pid_t> found;
    // Linux lists a thread's children in this file; reading the main thread's list recursively
    // walks the tree below pid.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    while (children >> child) {
        found.push_back(child);
        const auto below = Descendants(child);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

}  // namespace

void SshdPeer::killSessions() {
    if (!m_Server) {
        return;
    }
    // Only processes below the listener are killed, so the listener itself keeps accepting new
    // connections.
    for (const pid_t pid : Descendants(m_Server->pid())) {
        ::kill(pid, SIGKILL);
    }
}

std::string SshdPeer::log() const {
    // Returns empty when the log file does not exist yet.
    std::ifstream in(m_Dir.File("sshd.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace KestroTest
