// The manager over the real SFTP channel and OpenSSH's sshd: files and
// folders both ways, names taken on either side, nothing temporary left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "file_transfer/file_transfer_manager.h"
#include "testing/awaiter.h"
#include "testing/sshd_peer.h"
#include "testing/temp_dir.h"

namespace {

using QOZ::FileTransferManager;
using Transfer = QOZ::FileTransferManagerInterface::Transfer;
namespace fs = std::filesystem;

// The generator is seeded, so each seed always yields the same bytes. Each byte is the low 8 bits
// of one draw.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// Binary mode writes the random bytes unchanged.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every regular file under `root` by relative path, with its bytes; folders
// as "<path>/".
std::map<std::string, std::string> Tree(const fs::path& root) {
    // Folders get a "/" suffix and empty content, so empty folders still appear when two trees are
    // compared. A link to a file is read as its target's bytes.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto relative = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = ReadFile(entry.path());
        }
    }
    return tree;
}

class FileTransferManagerPeerTest : public ::testing::Test {
  protected:
    // The command sshd runs for SFTP sessions.
    virtual std::string Subsystem() const { return "internal-sftp -l INFO"; }

    // Each test gets its own sshd with the subsystem given by Subsystem(). An empty ChannelFactory
    // leaves the manager to build its own channel. The known-hosts file is placed inside the
    // temporary folder.
    void SetUp() override {
        m_Peer = std::make_unique<KestroTest::SshdPeer>(Subsystem());
        ASSERT_TRUE(m_Peer->ready()) << m_Peer->error();
        FileTransferManager::Config config;
        config.host = "127.0.0.1";
        config.port = m_Peer->port();
        config.user = m_Peer->user();
        config.password = Kestro::SecretString(m_Peer->password());
        config.hostKeyTrust = SftpHostKeyTrust{"", m_Dir.File("known_hosts"), "vm-1 127.0.0.1"};
        m_Manager = std::make_shared<FileTransferManager>(
            [this](KestroFileTransferEvents event) { record(event); }, std::weak_ptr<QOZ::ChannelsObserver>{},
            std::weak_ptr<Kestro::ChannelManager::Client>{}, 1, std::move(config),
            FileTransferManager::ChannelFactory{}, [](std::string_view, std::uint32_t, nlohmann::json) {});
        ASSERT_EQ(m_Manager->Start(), 0);
        // OnChannelStarted is called only after "notify 0" arrives, the same order the manager
        // expects in the fake-channel tests.
        ASSERT_TRUE(m_Events.WaitFor("notify 0"));
        m_Manager->OnChannelStarted();
    }
    void TearDown() override {
        // OnChannelStopped follows only a Stop that returned 0. A manager that never started is
        // left alone.
        if (m_Manager && m_Manager->Stop() == 0) {
            m_Manager->OnChannelStopped();
        }
    }

    void record(const KestroFileTransferEvents& event) {
        std::visit(
            [this](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                // Progress values are kept per local path in m_Progress, not in the awaiter, so
                // they can be checked for order without filling the event list.
                if constexpr (std::is_same_v<T, KestroFileTransferBatchEndedEvent>) {
                    m_Events.Add("batch-ended");
                } else if constexpr (std::is_same_v<T, KestroFileTransferStartedEvent>) {
                    m_Events.Add(fmt::format("started {}", e.localPath));
                } else if constexpr (std::is_same_v<T, KestroFileTransferProgressEvent>) {
                    std::lock_guard lock(m_Mutex);
                    m_Progress[e.localPath].push_back(e.progress);
                } else if constexpr (std::is_same_v<T, KestroFileTransferEndedEvent>) {
                    m_Events.Add(fmt::format("ended {}|{}|{}", e.localPath, e.remotePath,
                                             FileTransferStatusLogName(e.status)));
                } else if constexpr (std::is_same_v<T, KestroFileTransferNotifyEvent>) {
                    m_Events.Add(fmt::format("notify {}", e.notification));
                }
            },
            event);
    }
    // Waits until at least count "batch-ended" events have been recorded in total.
    bool waitBatches(std::size_t count) {
        return m_Events.WaitUntil([count](const std::vector<std::string>& events) {
            return static_cast<std::size_t>(std::count(events.begin(), events.end(), "batch-ended")) >= count;
        });
    }
    std::size_t count(const std::string& prefix) {
        const auto events = m_Events.Events();
        return static_cast<std::size_t>(std::count_if(
            events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }
    static bool NoTemporaryUnder(const fs::path& root) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // Any path containing ".kestronload" means a temporary file was left behind.
            if (entry.path().string().find(".kestronload") != std::string::npos) {
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<KestroTest::SshdPeer> m_Peer;
    KestroTest::TempDir m_Dir{"kestro-ftm-peer"};
    KestroTest::Awaiter m_Events;
    std::mutex m_Mutex;
    std::map<std::string, std::vector<int32_t>> m_Progress;
    std::shared_ptr<FileTransferManager> m_Manager;
};

TEST_F(FileTransferManagerPeerTest, FilesAndFoldersRoundTrip) {
    const fs::path local = m_Dir.path() / "local";
    const fs::path tree = local / "Tree";
    fs::create_directories(tree / "empty");
    fs::create_directories(tree / "sub" / "deeper");
    // The three random sizes fall on either side of 65536 bytes. "zero" and "one" cover empty and
    // one-byte files, and one name is non-ASCII.
    const std::map<std::string, std::string> files = {
        {"zero", ""},
        {"one", "x"},
        {"sub/a65535", RandomBytes(65535, 1)},
        {"sub/deeper/a65536", RandomBytes(65536, 2)},
        {"b65537", RandomBytes(65537, 3)},
        {"\xc3\xa9t\xc3\xa9.txt", "unicode"},
    };
    for (const auto& [name, bytes] : files) {
        WriteFile(tree / name, bytes);
    }
    // The link target is relative, so it resolves to "one" inside the same folder.
    ASSERT_EQ(::symlink("one", (tree / "link-to-one").c_str()), 0);
    WriteFile(local / "report.pdf", RandomBytes(1000, 4));
    WriteFile(local / "odd.txt", "odd");
    // The user's own file on the VM keeps its name and content.
    const fs::path home = m_Peer->home();
    WriteFile(home / "report.pdf", "theirs");

    ASSERT_TRUE(m_Manager->upload({
        Transfer::Make((local / "report.pdf").string(), "report.pdf", FileTransferDirection::LocalToRemote),
        Transfer::Make((local / "odd.txt").string(), "a:b?.txt", FileTransferDirection::LocalToRemote),
        Transfer::Make(tree.string(), "Tree", FileTransferDirection::LocalToRemote),
    }));
    ASSERT_TRUE(waitBatches(1));
    // "report.pdf" is already taken on the server, so the upload lands at "report (1).pdf".
    EXPECT_EQ(count("ended " + (local / "report.pdf").string() + "|report (1).pdf|Succeed"), 1u);
    // ':' and '?' in the requested remote name become '_'.
    EXPECT_EQ(count("ended " + (local / "odd.txt").string() + "|a_b_.txt|Succeed"), 1u);
    // Nine copies: "report.pdf", "odd.txt", the six files in the map and the link. Folders produce
    // no started or ended reports.
    EXPECT_EQ(count("started "), 9u);
    EXPECT_EQ(count("ended "), 9u);
    EXPECT_EQ(ReadFile(home / "report.pdf"), "theirs");
    EXPECT_EQ(ReadFile(home / "report (1).pdf"), ReadFile(local / "report.pdf"));
    EXPECT_EQ(ReadFile(home / "a_b_.txt"), "odd");
    auto expected = Tree(tree);
    expected["link-to-one"] = "x";  // a link is copied as the file it names
    EXPECT_EQ(Tree(home / "Tree"), expected);
    EXPECT_TRUE(NoTemporaryUnder(home));

    // And back into a downloads folder where "Tree" is taken.
    const fs::path downloads = m_Dir.path() / "Downloads";
    // An existing empty "Tree" folder forces the download to "Tree (1)" and leaves the original
    // empty.
    fs::create_directories(downloads / "Tree");
    ASSERT_TRUE(m_Manager->download({Transfer::Make((downloads / "Tree").string(), (home / "Tree").string(),
                                                    FileTransferDirection::RemoteToLocal)}));
    ASSERT_TRUE(waitBatches(2));
    EXPECT_TRUE(fs::is_empty(downloads / "Tree"));
    EXPECT_EQ(Tree(downloads / "Tree (1)"), expected);
    EXPECT_TRUE(NoTemporaryUnder(downloads));
    for (const auto& entry : fs::recursive_directory_iterator(downloads)) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        // lstat checks each entry itself, not what a link points to. Masking with 07000 catches
        // set-user-ID, set-group-ID and sticky bits.
        EXPECT_EQ(status.st_mode & 07000, 0u) << entry.path();
    }
    std::lock_guard lock(m_Mutex);
    // Every reported percentage must be above zero, and no path's progress may go backwards.
    for (const auto& [path, percents] : m_Progress) {
        for (std::size_t i = 0; i < percents.size(); ++i) {
            EXPECT_GT(percents[i], 0) << path;
            if (i > 0) {
                EXPECT_GE(percents[i], percents[i - 1]) << path;
            }
        }
    }
}

// A server that sends hostile listings: names that climb out, hold
// separators or control bytes, repeat, carry set-user-ID modes, or lie about
// their size. Nothing is written outside the target folder.
class HostileServerTest : public FileTransferManagerPeerTest {
  protected:
    std::string Subsystem() const override {
        // The SFTP session is served by a Python script that sends the listings described above.
        return std::string(KestroTest::kPython3) + " " + KestroTest::PeerScript("hostile_sftp_peer.py");
    }
};

TEST_F(HostileServerTest, DownloadStaysInsideItsFolder) {
    // Checked first, so the final check proves this download did not create /etc/x.
    ASSERT_FALSE(fs::exists("/etc/x"));
    const fs::path downloads = m_Dir.path() / "Downloads";
    fs::create_directories(downloads);
    ASSERT_TRUE(m_Manager->download(
        {Transfer::Make((downloads / "Tree").string(), "/evil", FileTransferDirection::RemoteToLocal)}));
    ASSERT_TRUE(waitBatches(1));

    // Six ended reports carry the folder's own local path together with a remote path under
    // /evil/.
    EXPECT_EQ(count("ended " + (downloads / "Tree").string() + "|/evil/"), 6u);
    EXPECT_EQ(count("ended " + (downloads / "Tree/good.txt").string() + "|/evil/good.txt|Succeed"), 1u);
    // "liar" gets exactly one ended report, and it is not Succeed.
    EXPECT_EQ(count("ended " + (downloads / "Tree/liar").string() + "|/evil/liar|Succeed"), 0u);
    EXPECT_EQ(count("ended " + (downloads / "Tree/liar").string()), 1u);
    // "suid" is downloaded, but the mode check below requires it to carry no special bits.
    const std::map<std::string, std::string> expected = {
        {"Tree/", ""},     {"Tree/good.txt", "good"},       {"Tree/suid", "bad"},
        {"Tree/sub/", ""}, {"Tree/sub/inner.txt", "inner"},
    };
    EXPECT_EQ(Tree(downloads), expected);
    std::vector<std::string> top;
    // Only "Downloads" and "known_hosts" may exist at the top of the temporary folder, so nothing
    // landed beside the target.
    for (const auto& entry : fs::directory_iterator(m_Dir.path())) {
        top.push_back(entry.path().filename().string());
    }
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"Downloads", "known_hosts"}));
    for (const auto& entry : fs::recursive_directory_iterator(downloads)) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07000, 0u) << entry.path();
    }
    EXPECT_FALSE(fs::exists("/etc/x"));
}

}  // namespace
