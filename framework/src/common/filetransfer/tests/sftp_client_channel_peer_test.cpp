/*
 * Tests SftpClientChannel against a real sshd that SshdPeer runs on loopback. It covers host-key
 * trust on first use, refusing a changed or unpinned key before any password is sent, a wrong
 * password, an unreachable server, and the synchronous remote file operations of a running
 * session. Each fixture test builds its channel through Start, which records every
 * started-callback outcome and every channel notification. The test then checks the channel state,
 * those records, the known-hosts file and the part of sshd's log after m_LogMark. TearDown stops
 * and drops the channel, then runs the loop to the end so uv_loop_close finds no open handles.
 */
#include "filetransfer/src/sftp/sftp_client_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/engine_thread_check.h"
#include "testing/sshd_peer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using KestroTest::SshdPeer;

// A channel driven by hand on the test thread's own loop: the session set-up
// is synchronous, so nothing has to run the loop.
class SftpChannelPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A peer that failed to come up ends the test here with its error, before any loop exists.
        ASSERT_TRUE(m_Peer.ready()) << m_Peer.error();
        ASSERT_EQ(uv_loop_init(&m_Loop), 0);
    }
    void TearDown() override {
        // A channel exists only if the test called Start. The loop runs after the reset so handles
        // closed by stop finish closing, because uv_loop_close returns nonzero while any remain.
        if (m_Channel) {
            m_Channel->stop();
        }
        m_Channel.reset();
        uv_run(&m_Loop, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&m_Loop), 0);
    }

    SftpHostKeyTrust AcceptNew() const {
        // The pin is empty, so trust rests on a known-hosts file in the test folder, under an
        // entry named after the VM and the loopback address with the peer's port.
        return SftpHostKeyTrust{"", m_Dir.File("known_hosts"),
                                "vm-1 127.0.0.1:" + std::to_string(m_Peer.port())};
    }

    // Starts a channel with `trust` and `password`; the outcome the started callback got.
    bool Start(SftpHostKeyTrust trust, const std::string& password) {
        // The three trailing nullptrs are the transfer started, progress and ended callbacks,
        // which these tests do not use.
        m_Channel = std::make_shared<SftpClientChannel>(
            "127.0.0.1", m_Peer.port(), m_Peer.user(), Kestro::SecretString(password), std::move(trust),
            [this](bool ok) { m_SessionOutcomes.push_back(ok); },
            [this](FileTransferChannelNotification n) { m_Notifications.push_back(n); }, nullptr, nullptr,
            nullptr);
        const bool started = m_Channel->start(&m_Loop);
        // start reports its outcome through the callback exactly once before returning, so the
        // record must equal {started}.
        EXPECT_EQ(m_SessionOutcomes, std::vector<bool>{started});
        return started;
    }

    void ExpectRefusedBeforePassword() {
        EXPECT_EQ(m_Channel->getChannelState(), Channel::State::Stopped);
        EXPECT_FALSE(m_Channel->isRunning());
        EXPECT_EQ(m_Notifications, std::vector<FileTransferChannelNotification>{
                                       FileTransferChannelNotification::ChannelStopped});
        // Only sshd's log after m_LogMark is searched, so an earlier good login does not count. No
        // "password for" line there shows the client gave up before password authentication.
        const std::string log = m_Peer.log().substr(m_LogMark);
        EXPECT_EQ(log.find("password for"), std::string::npos) << log;
    }

    EngineThreadCheck::EngineThreadScope m_EngineThread;
    SshdPeer m_Peer;
    KestroTest::TempDir m_Dir{"kestro-sftp-client"};
    uv_loop_t m_Loop{};
    std::shared_ptr<SftpClientChannel> m_Channel;
    std::vector<bool> m_SessionOutcomes;
    std::vector<FileTransferChannelNotification> m_Notifications;
    // Where sshd's log stood before the connection under test.
    std::size_t m_LogMark = 0;
};

TEST_F(SftpChannelPeerTest, AcceptNewRecordsKeyThenRemoteOperationsWork) {
    std::string startLog;
    {
        KestroTest::ConsoleLog log;
        // Console output is captured during start so the test can check the password never appears
        // in it.
        Start(AcceptNew(), m_Peer.password());
        startLog = log.take();
    }
    ASSERT_EQ(m_SessionOutcomes, std::vector<bool>{true}) << startLog << m_Peer.log();
    EXPECT_EQ(startLog.find(m_Peer.password()), std::string::npos);
    EXPECT_EQ(m_Notifications,
              std::vector<FileTransferChannelNotification>{FileTransferChannelNotification::ChannelStarted});
    EXPECT_TRUE(m_Channel->isRunning());
    std::ifstream recorded(m_Dir.File("known_hosts"));
    std::string fingerprint;
    // The first whitespace-separated token of the file is the recorded fingerprint.
    recorded >> fingerprint;
    EXPECT_EQ(fingerprint, m_Peer.hostKeyFingerprint());

    // Remote paths of a fresh session are relative to the account's home.
    bool found = true;
    // The return code and the found flag are separate: a missing path still gives Successful, with
    // found set to false.
    EXPECT_EQ(m_Channel->exists("missing.txt", found), SftpError::Successful);
    EXPECT_FALSE(found);
    // 07777 is requested, but the on-disk check below expects no set-id or sticky bits.
    EXPECT_EQ(m_Channel->createDirectory("folder", 07777), SftpError::Successful);
    // Creating the same name again reports FileAlreadyExists, whatever mode is asked for.
    EXPECT_EQ(m_Channel->createDirectory("folder", 0755), SftpError::FileAlreadyExists);
    EXPECT_EQ(m_Channel->exists("folder", found), SftpError::Successful);
    EXPECT_TRUE(found);
    struct stat local {};
    ASSERT_EQ(::stat((m_Peer.home() + "/folder").c_str(), &local), 0);
    EXPECT_EQ(local.st_mode & 07000, 0u) << "no set-id or sticky bit on a created folder";

    {
        std::ofstream file(m_Peer.home() + "/folder/a.txt");
        file << "hello";
    }
    // A link to /etc and a subfolder are made directly on the peer's disk to see how the listing
    // classifies them.
    ASSERT_EQ(::symlink("/etc", (m_Peer.home() + "/folder/link").c_str()), 0);
    ::mkdir((m_Peer.home() + "/folder/sub").c_str(), 0755);

    uv_stat_t status{};
    ASSERT_EQ(m_Channel->stat("folder/a.txt", status), SftpError::Successful);
    // "hello" is 5 bytes. stat fills a libuv uv_stat_t.
    EXPECT_EQ(status.st_size, 5u);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(m_Channel->stat("folder/none", status), SftpError::NoSuchFile);

    Directory listing{"folder", {}, {}};
    ASSERT_EQ(m_Channel->readDirectory("folder", listing), SftpError::Successful);
    EXPECT_EQ(listing.name, "folder");
    std::vector<std::string> files = listing.files;
    std::sort(files.begin(), files.end());
    // The link is listed as a file even though it points at a folder. The folder list includes "."
    // and "..".
    EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "link"}));
    std::vector<std::string> folders;
    for (const auto& sub : listing.subdirectories) {
        folders.push_back(sub.name);
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{".", "..", "sub"}));
    Directory none;
    EXPECT_EQ(m_Channel->readDirectory("nowhere", none), SftpError::NoSuchFile);

    EXPECT_EQ(m_Channel->rename("folder/a.txt", "folder/b.txt"), SftpError::Successful);
    {
        std::ofstream file(m_Peer.home() + "/folder/c.txt");
        file << "keep";
    }
    // The plain SFTP rename never replaces an existing file.
    EXPECT_NE(m_Channel->rename("folder/b.txt", "folder/c.txt"), SftpError::Successful);
    EXPECT_EQ(m_Channel->removeFile("folder/b.txt"), SftpError::Successful);
    // Removing the same file a second time gives NoSuchFile.
    EXPECT_EQ(m_Channel->removeFile("folder/b.txt"), SftpError::NoSuchFile);
    EXPECT_EQ(m_Channel->removeDirectory("folder/sub"), SftpError::Successful);
    // "folder" still holds c.txt and link, so removing it fails with the generic Failure.
    EXPECT_EQ(m_Channel->removeDirectory("folder"), SftpError::Failure);

    EXPECT_TRUE(m_Channel->stop());
    EXPECT_FALSE(m_Channel->isRunning());
    // After stop, remote operations return NoConnection.
    EXPECT_EQ(m_Channel->exists("folder", found), SftpError::NoConnection);

    // The recorded key is accepted on the next connection.
    m_Notifications.clear();
    m_SessionOutcomes.clear();
    // The second start succeeds because the offered key matches the one recorded by the first.
    EXPECT_TRUE(Start(AcceptNew(), m_Peer.password()));
}

TEST_F(SftpChannelPeerTest, ChangedHostKeyRefusedBeforePassword) {
    ASSERT_TRUE(Start(AcceptNew(), m_Peer.password()));
    m_Channel->stop();
    ASSERT_TRUE(m_Peer.restartWithNewHostKey()) << m_Peer.error();
    m_Notifications.clear();
    m_SessionOutcomes.clear();
    // The mark is taken after the restart, so only the second connection's log is searched.
    m_LogMark = m_Peer.log().size();

    std::string text;
    {
        KestroTest::ConsoleLog log;
        Start(AcceptNew(), m_Peer.password());
        text = log.take();
    }
    EXPECT_EQ(m_SessionOutcomes, std::vector<bool>{false}) << text;
    ExpectRefusedBeforePassword();
    // The refusal text names the newly offered fingerprint but never the password.
    EXPECT_NE(text.find(m_Peer.hostKeyFingerprint()), std::string::npos) << text;
    EXPECT_EQ(text.find(m_Peer.password()), std::string::npos);
}

TEST_F(SftpChannelPeerTest, PinnedKey) {
    // This pin does not match the server's key and no known-hosts file is given, so nothing can
    // trust the server.
    EXPECT_FALSE(Start(SftpHostKeyTrust{"SHA256:AAAAbbbbCCCCddddEEEEffffGGGGhhhhIIIIjjjjKKK", "", ""},
                       m_Peer.password()));
    ExpectRefusedBeforePassword();

    m_Notifications.clear();
    m_SessionOutcomes.clear();
    EXPECT_TRUE(Start(SftpHostKeyTrust{m_Peer.hostKeyFingerprint(), "", ""}, m_Peer.password()));
    // Trusting by pin creates no known-hosts file.
    EXPECT_FALSE(std::filesystem::exists(m_Dir.File("known_hosts")));
}

TEST_F(SftpChannelPeerTest, WrongPasswordFailsTheStart) {
    // The host key is accepted but the password is wrong: start fails, and the channel stops with
    // one ChannelStopped notification.
    EXPECT_FALSE(Start(AcceptNew(), "not-the-password"));
    EXPECT_EQ(m_Channel->getChannelState(), Channel::State::Stopped);
    EXPECT_EQ(m_Notifications,
              std::vector<FileTransferChannelNotification>{FileTransferChannelNotification::ChannelStopped});
}

TEST(SftpChannel, UnreachableServerFailsTheStart) {
    // Not a fixture test, so it builds its own scope, folder and loop.
    EngineThreadCheck::EngineThreadScope engineThread;
    KestroTest::TempDir dir("kestro-sftp-client");
    uv_loop_t loop{};
    ASSERT_EQ(uv_loop_init(&loop), 0);
    std::vector<bool> outcomes;
    std::vector<FileTransferChannelNotification> notifications;
    // Port 1 on loopback: nothing listens there.
    auto channel = std::make_shared<SftpClientChannel>(
        "127.0.0.1", 1, "nobody", Kestro::SecretString("x"), SftpHostKeyTrust{"", dir.File("kh"), "vm"},
        [&](bool ok) { outcomes.push_back(ok); },
        [&](FileTransferChannelNotification n) { notifications.push_back(n); }, nullptr, nullptr, nullptr);
    EXPECT_FALSE(channel->start(&loop));
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    EXPECT_EQ(notifications,
              std::vector<FileTransferChannelNotification>{FileTransferChannelNotification::ChannelStopped});
    EXPECT_FALSE(channel->isRunning());
    KestroTest::ConsoleLog log;
    channel->stop();
    // Stopping a channel that is already stopped only logs a message.
    EXPECT_NE(log.take().find("SftpClientChannel already stopped"), std::string::npos);
    // The channel is dropped before uv_loop_close so nothing of it stays tied to the loop.
    channel.reset();
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

}  // namespace
