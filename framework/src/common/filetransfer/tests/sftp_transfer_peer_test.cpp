/*
 * Runs file transfers through SftpClientChannel against a real sshd. It covers round trips of
 * edge-case sizes and names in both directions, failures of single transactions, cancelling a
 * running download, stopping with many copies queued, a download that hits the file-size limit,
 * and a lost connection. The fixture builds one channel whose started, progress and ended
 * callbacks append into Reports under its mutex, keyed by each transaction's text form. Tests
 * queue transactions and pump the loop with RunUntil until enough ended reports arrive. OnlyEnd
 * then checks that each transaction was started and ended exactly once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "core/engine_thread_check.h"
#include "filetransfer/src/sftp/sftp_client_channel.h"
#include "testing/sshd_peer.h"
#include "testing/await_limit.h"
#include "testing/temp_dir.h"

namespace {

using Tx = FileTransferTransaction;

// The same seed always gives the same bytes. Each byte is the low 8 bits of one generator draw.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// Binary mode keeps every byte as written, including NUL and newline values.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the channel reported for each transaction (progress comes from a pool
// thread for downloads).
struct Reports {
    std::mutex mutex;
    // Keys are Tx::toString, so an upload and a download of the same file are separate entries:
    // the direction decides which path comes first.
    std::map<std::string, std::vector<uint64_t>> started;
    std::map<std::string, std::vector<int32_t>> progress;
    std::map<std::string, std::vector<FileTransferChannel::TransferResult>> ended;
    // Counts every ended report, duplicates included, so an extra end makes AwaitEnded return
    // early and OnlyEnd then catches the duplicate.
    std::size_t endedCount() {
        std::lock_guard lock(mutex);
        std::size_t count = 0;
        for (const auto& [key, list] : ended) count += list.size();
        return count;
    }
};

class SftpTransferPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_Peer.ready()) << m_Peer.error();
        ASSERT_EQ(uv_loop_init(&m_Loop), 0);
        // Keeps the loop waking while a test waits for pool-thread work.
        ASSERT_EQ(uv_timer_init(&m_Loop, &m_Tick), 0);
        // No session-outcome callback is passed, because start's return value is enough. The
        // known-hosts entry "vm-1" lets the first connection record the key.
        m_Channel = std::make_shared<SftpClientChannel>(
            "127.0.0.1", m_Peer.port(), m_Peer.user(), Kestro::SecretString(m_Peer.password()),
            SftpHostKeyTrust{"", m_Dir.File("known_hosts"), "vm-1"}, nullptr,
            [](FileTransferChannelNotification) {},
            [this](const Tx& tx, uint64_t size) {
                std::lock_guard lock(m_Reports.mutex);
                m_Reports.started[tx.toString()].push_back(size);
            },
            [this](const Tx& tx, int32_t percent, uint64_t) {
                std::lock_guard lock(m_Reports.mutex);
                m_Reports.progress[tx.toString()].push_back(percent);
            },
            [this](const FileTransferChannel::TransferResult& result) {
                std::lock_guard lock(m_Reports.mutex);
                m_Reports.ended[result.transaction.toString()].push_back(result);
            });
    }
    void TearDown() override {
        if (m_Channel) {
            // Stopping completes on the loop, so the loop is pumped until isRunning turns false.
            // The timer is then closed and the loop run so the close finishes before
            // uv_loop_close.
            m_Channel->stop();
            RunUntil([this] { return !m_Channel->isRunning(); });
        }
        m_Channel.reset();
        uv_close(reinterpret_cast<uv_handle_t*>(&m_Tick), nullptr);
        uv_run(&m_Loop, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&m_Loop), 0);
    }

    bool Start() { return m_Channel->start(&m_Loop); }

    // Runs the loop on the test thread until `done` or the await limit.
    bool RunUntil(const std::function<bool()>& done) {
        // The no-op 10 ms repeating timer makes each UV_RUN_ONCE return within about 10 ms even
        // when no I/O arrives, so `done` is polled again. Without it, the wait could block past
        // the deadline.
        uv_timer_start(
            &m_Tick, [](uv_timer_t*) {}, 10, 10);
        const auto deadline = std::chrono::steady_clock::now() + KestroTest::AwaitLimit();
        // Checking before the first run means a condition that already holds costs no loop turn.
        bool reached = done();
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            uv_run(&m_Loop, UV_RUN_ONCE);
            reached = done();
        }
        // Stopped so the timer does not keep waking the loop between waits.
        uv_timer_stop(&m_Tick);
        return reached;
    }

    bool AwaitEnded(std::size_t count) {
        return RunUntil([&] { return m_Reports.endedCount() >= count; });
    }

    // One started and one ended report; the ended one returned.
    FileTransferChannel::TransferResult OnlyEnd(const Tx& tx) {
        std::lock_guard lock(m_Reports.mutex);
        // operator[] makes an empty entry for a transaction that was never reported, so the size
        // is 0 and the expectation fails.
        EXPECT_EQ(m_Reports.started[tx.toString()].size(), 1u) << tx.toString();
        const auto& ended = m_Reports.ended[tx.toString()];
        EXPECT_EQ(ended.size(), 1u) << tx.toString();
        // A default result is returned when nothing ended, so the caller's checks fail instead of
        // reading an empty list.
        return ended.empty() ? FileTransferChannel::TransferResult{} : ended.front();
    }

    EngineThreadCheck::EngineThreadScope m_EngineThread;
    KestroTest::SshdPeer m_Peer;
    KestroTest::TempDir m_Dir{"kestro-sftp-transfer"};
    uv_loop_t m_Loop{};
    uv_timer_t m_Tick{};
    Reports m_Reports;
    std::shared_ptr<SftpClientChannel> m_Channel;
};

TEST_F(SftpTransferPeerTest, RoundTripsBothWays) {
    ASSERT_TRUE(Start());
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"empty", 0},       {"one", 1},          {"chunk-1", 65535},        {"chunk", 65536},
        {"chunk+1", 65537}, {"several", 300001}, {"Résumé 日本.txt", 1000}, {"a:b?c", 10},
    };
    std::vector<Tx> uploads;
    unsigned seed = 1;
    for (const auto& [name, size] : files) {
        WriteFile(m_Dir.File(name), RandomBytes(size, seed++));
        // The relative remote name ends up in the account's home, as the later read of home + name
        // shows.
        uploads.push_back({m_Dir.File(name), name, FileTransferDirection::LocalToRemote});
    }
    // queueTransactions returns the transactions it accepted; here all of them.
    EXPECT_EQ(m_Channel->queueTransactions(uploads).size(), uploads.size());
    // The same transaction twice is refused while it is in the channel.
    EXPECT_TRUE(m_Channel->queueTransactions({uploads.front()}).empty());
    ASSERT_TRUE(AwaitEnded(uploads.size()));

    std::filesystem::create_directory(m_Dir.path() / "back");
    std::vector<Tx> downloads;
    for (const auto& [name, size] : files) {
        // Downloads go into "back" because local files already exist at the upload sources, and an
        // existing local file is never replaced.
        downloads.push_back({(m_Dir.path() / "back" / name).string(), m_Peer.home() + "/" + name,
                             FileTransferDirection::RemoteToLocal});
    }
    EXPECT_EQ(m_Channel->queueTransactions(downloads).size(), downloads.size());
    ASSERT_TRUE(AwaitEnded(uploads.size() + downloads.size()));

    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [name, size] = files[i];
        for (const Tx& tx : {uploads[i], downloads[i]}) {
            const auto result = OnlyEnd(tx);
            EXPECT_EQ(result.status, FileTransferStatus::Succeed) << tx.toString();
            EXPECT_EQ(result.totalBytes, size);
            EXPECT_EQ(result.transferredBytes, size);
            std::lock_guard lock(m_Reports.mutex);
            const auto& progress = m_Reports.progress[tx.toString()];
            // Progress must strictly increase, since it is sorted with no two neighbours equal.
            // Each value is above 0, a non-empty file ends at 100, and an empty file reports no
            // progress at all.
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
            EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
            for (const int32_t percent : progress) {
                EXPECT_GT(percent, 0);
            }
            if (size > 0) {
                EXPECT_FALSE(progress.empty());
                EXPECT_EQ(progress.back(), 100);
            } else {
                EXPECT_TRUE(progress.empty());
            }
        }
        EXPECT_EQ(ReadFile(m_Peer.home() + "/" + name), ReadFile(m_Dir.File(name))) << name;
        EXPECT_EQ(ReadFile((m_Dir.path() / "back" / name).string()), ReadFile(m_Dir.File(name))) << name;
    }
    // Once every transaction has ended, none remain in flight.
    EXPECT_FALSE(m_Channel->hasOngoingTransfers());
}

TEST_F(SftpTransferPeerTest, FailuresEndOnceEach) {
    ASSERT_TRUE(Start());
    // A remote file with set-id and sticky bits arrives without them.
    WriteFile(m_Peer.home() + "/special", "x");
    ASSERT_EQ(::chmod((m_Peer.home() + "/special").c_str(), 07777), 0);
    const Tx special{m_Dir.File("special"), m_Peer.home() + "/special", FileTransferDirection::RemoteToLocal};
    const Tx missing{m_Dir.File("missing"), m_Peer.home() + "/missing", FileTransferDirection::RemoteToLocal};
    const Tx noLocal{m_Dir.File("no-such-file"), "whatever", FileTransferDirection::LocalToRemote};
    WriteFile(m_Dir.File("taken"), "user's own");
    WriteFile(m_Peer.home() + "/taken", "remote");
    const Tx taken{m_Dir.File("taken"), m_Peer.home() + "/taken", FileTransferDirection::RemoteToLocal};
    // All four are queued together, and one ended report is awaited for each.
    m_Channel->queueTransactions({special, missing, noLocal, taken});
    ASSERT_TRUE(AwaitEnded(4));

    EXPECT_EQ(OnlyEnd(special).status, FileTransferStatus::Succeed);
    struct stat info {};
    ASSERT_EQ(::stat(m_Dir.File("special").c_str(), &info), 0);
    // The local copy has no set-id or sticky bits, though the source had 07777.
    EXPECT_EQ(info.st_mode & 07000, 0u);

    EXPECT_EQ(OnlyEnd(missing).status, FileTransferStatus::UnknownError);
    // The missing file still gets a started report, with size 0, before it fails, and it leaves no
    // local file.
    EXPECT_EQ(m_Reports.started[missing.toString()], std::vector<uint64_t>{0});
    EXPECT_FALSE(std::filesystem::exists(m_Dir.File("missing")));
    // A local source that does not exist ends as UnknownError.
    EXPECT_EQ(OnlyEnd(noLocal).status, FileTransferStatus::UnknownError);
    // An existing local file is never replaced.
    EXPECT_NE(OnlyEnd(taken).status, FileTransferStatus::Succeed);
    EXPECT_EQ(ReadFile(m_Dir.File("taken")), "user's own");
}

TEST_F(SftpTransferPeerTest, CancelRunningDownloadRemovesThePartialFile) {
    ASSERT_TRUE(Start());
    // 20 MiB keeps the download running well after its first progress report.
    WriteFile(m_Peer.home() + "/big", RandomBytes(20 * 1024 * 1024, 7));
    const Tx big{m_Dir.File("big"), m_Peer.home() + "/big", FileTransferDirection::RemoteToLocal};
    m_Channel->queueTransactions({big});
    ASSERT_TRUE(RunUntil([&] {
        std::lock_guard lock(m_Reports.mutex);
        return !m_Reports.progress[big.toString()].empty();
    }));
    // cancelTransactions returns the transactions it cancelled. Once the copy has ended,
    // cancelling it again returns nothing.
    EXPECT_EQ(m_Channel->cancelTransactions({big}).size(), 1u);
    ASSERT_TRUE(AwaitEnded(1));
    const auto result = OnlyEnd(big);
    EXPECT_EQ(result.status, FileTransferStatus::Cancelled);
    // The partial local file is removed on cancel.
    EXPECT_FALSE(std::filesystem::exists(m_Dir.File("big")));
    EXPECT_TRUE(m_Channel->cancelTransactions({big}).empty());
}

TEST_F(SftpTransferPeerTest, StopWithManyQueuedEndsEachOnce) {
    ASSERT_TRUE(Start());
    std::vector<Tx> uploads;
    // 150 files of 70000 bytes each, every one larger than a single 65536-byte block.
    for (int i = 0; i < 150; ++i) {
        const std::string name = "f" + std::to_string(i);
        WriteFile(m_Dir.File(name), RandomBytes(70000, static_cast<unsigned>(i)));
        uploads.push_back({m_Dir.File(name), name, FileTransferDirection::LocalToRemote});
    }
    ASSERT_EQ(m_Channel->queueTransactions(uploads).size(), uploads.size());
    // Let some copies open and run, then stop in the middle.
    ASSERT_TRUE(RunUntil([&] { return m_Reports.endedCount() >= 1; }));
    m_Channel->stop();
    ASSERT_TRUE(AwaitEnded(uploads.size()));
    ASSERT_TRUE(RunUntil([&] { return !m_Channel->isRunning(); }));
    for (const auto& tx : uploads) {
        const auto result = OnlyEnd(tx);
        // After stop, each queued copy ends exactly once, either finished or cancelled.
        EXPECT_TRUE(result.status == FileTransferStatus::Succeed ||
                    result.status == FileTransferStatus::Cancelled)
            << tx.toString() << " " << FileTransferStatusLogName(result.status);
    }
    EXPECT_FALSE(m_Channel->hasOngoingTransfers());
}

// A download larger than the file-size limit of its process (the disk as
// good as full): NotEnoughSpace and no file left. Run in a child process,
// which alone gets the lowered limit.
TEST_F(SftpTransferPeerTest, DiskFullDownloadLeavesNoFile) {
    // 4 MiB on the server against a 1 MiB limit in the child.
    WriteFile(m_Peer.home() + "/large", RandomBytes(4 * 1024 * 1024, 9));
    const Tx large{m_Dir.File("large"), m_Peer.home() + "/large", FileTransferDirection::RemoteToLocal};
    // The child gets a copy of the fixture with the channel not yet started, so only the child
    // connects and only it is bound by the lowered limit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024 * 1024, 1024 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // _exit leaves the child at once without returning into gtest, so teardown and reporting
        // happen only in the parent.
        if (!Start()) {
            ::_exit(100);
        }
        m_Channel->queueTransactions({large});
        const bool ended = AwaitEnded(1);
        const auto result = OnlyEnd(large);
        ::_exit(ended ? static_cast<int>(result.status) : 101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(FileTransferStatus::NotEnoughSpace));
    // The parent sees no leftover file from the child's failed download.
    EXPECT_FALSE(std::filesystem::exists(m_Dir.File("large")));
}

TEST_F(SftpTransferPeerTest, LostConnectionEndsEveryCopyAndStops) {
    ASSERT_TRUE(Start());
    // 30 MiB each way, so both copies are still running when the sessions are killed.
    WriteFile(m_Peer.home() + "/big", RandomBytes(30 * 1024 * 1024, 3));
    WriteFile(m_Dir.File("up"), RandomBytes(30 * 1024 * 1024, 4));
    std::vector<Tx> copies = {
        {m_Dir.File("big"), m_Peer.home() + "/big", FileTransferDirection::RemoteToLocal},
        {m_Dir.File("up"), "up", FileTransferDirection::LocalToRemote},
    };
    ASSERT_EQ(m_Channel->queueTransactions(copies).size(), copies.size());
    // Both copies must have reported progress, so each is mid-transfer at the cut.
    ASSERT_TRUE(RunUntil([&] {
        std::lock_guard lock(m_Reports.mutex);
        return !m_Reports.progress[copies[0].toString()].empty() &&
               !m_Reports.progress[copies[1].toString()].empty();
    }));
    m_Peer.killSessions();
    ASSERT_TRUE(AwaitEnded(copies.size()));
    for (const auto& tx : copies) {
        const auto result = OnlyEnd(tx);
        // Each copy ends exactly once, neither as a success nor still in progress.
        EXPECT_NE(result.status, FileTransferStatus::Succeed) << tx.toString();
        EXPECT_NE(result.status, FileTransferStatus::InProgress) << tx.toString();
    }
    // The partial download is removed.
    EXPECT_FALSE(std::filesystem::exists(m_Dir.File("big")));
    // The channel reaches Stopped on its own, with no call to stop.
    ASSERT_TRUE(RunUntil([&] { return m_Channel->getChannelState() == Channel::State::Stopped; }));
    EXPECT_FALSE(m_Channel->isRunning());
}

}  // namespace
