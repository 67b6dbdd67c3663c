/*
 * Unit tests of FileTransferManager over FakeTransferChannel. They cover how a Transfer is built
 * from the requested paths and how its id is formed, which calls are refused in each state,
 * uploads and downloads of files and folders, duplicate and refused copies, cancel and stop, and
 * listings with unusual names. Harness builds the manager with a factory that creates the fake
 * channel at Start. Each report is stored as an event and as a one-line string in the awaiter, and
 * each metric is collected. Tests call start(), which waits for "notify 0" before
 * OnChannelStarted, then wait for "batch-ended" strings and count events by prefix.
 */
#include "file_transfer/file_transfer_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "errors/kestro_error_codes.h"
#include "fake_channel_fixture.h"
#include "testing/awaiter.h"
#include "testing/temp_dir.h"

namespace {

using QOZ::FileTransferManager;
using Transfer = QOZ::FileTransferManagerInterface::Transfer;
using KestroTest::FakeTransferChannel;
namespace fs = std::filesystem;

// Gives one line per report, and Count matches tests against these prefixes. "ready" lists file
// count, directory count and total size in that order. Any report type not named here falls
// through to the notify branch.
std::string Describe(const KestroFileTransferEvents& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, KestroFileTransferBatchStartedEvent>) {
                return "batch-started";
            } else if constexpr (std::is_same_v<T, KestroFileTransferBatchReadyEvent>) {
                return fmt::format("ready {} {} {}", e.fileCount, e.directoryCount, e.totalSize);
            } else if constexpr (std::is_same_v<T, KestroFileTransferBatchEndedEvent>) {
                return "batch-ended";
            } else if constexpr (std::is_same_v<T, KestroFileTransferStartedEvent>) {
                return fmt::format("started {}|{}", e.localPath, e.remotePath);
            } else if constexpr (std::is_same_v<T, KestroFileTransferProgressEvent>) {
                return fmt::format("progress {}", e.progress);
            } else if constexpr (std::is_same_v<T, KestroFileTransferEndedEvent>) {
                return fmt::format("ended {}|{}|{}", e.localPath, e.remotePath,
                                   FileTransferStatusLogName(e.status));
            } else {
                return fmt::format("notify {}", e.notification);
            }
        },
        event);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t Count(const std::vector<std::string>& entries, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// A manager over the fake channel; reports and metrics are recorded.
class Harness {
  public:
    // The factory runs inside Start, so channel is null until the first start and is replaced on
    // every restart. autoComplete is read when the factory runs, so tests change it before
    // start(). Each metric must be named "file_transfer_ended" with version 2.
    explicit Harness(QOZ::FileTransferType type = QOZ::FileTransferType::SFTP) {
        FileTransferManager::Config config;
        config.type = type;
        config.host = "127.0.0.1";
        config.port = 22;
        manager = std::make_shared<FileTransferManager>(
            [this](KestroFileTransferEvents event) {
                {
                    // Reports may arrive on the engine thread, so the event list is guarded by
                    // mutex.
                    std::lock_guard lock(mutex);
                    reports.push_back(event);
                }
                awaiter.Add(Describe(event));
            },
            std::weak_ptr<QOZ::ChannelsObserver>{}, std::weak_ptr<Kestro::ChannelManager::Client>{}, 7,
            std::move(config),
            [this](const FileTransferManager::Config&, FileTransferManager::ChannelCallbacks callbacks) {
                channel = std::make_shared<FakeTransferChannel>(std::move(callbacks));
                channel->setAutoComplete(autoComplete);
                channel->setOnQueued([this] { awaiter.Add("queued"); });
                return channel;
            },
            [this](std::string_view name, std::uint32_t version, nlohmann::json values) {
                std::lock_guard lock(mutex);
                EXPECT_EQ(name, "file_transfer_ended");
                EXPECT_EQ(version, 2u);
                metrics.push_back(std::move(values));
            });
    }
    ~Harness() {
        // A manager left running at the end of a test is stopped here.
        if (!manager->IsState(NetworkState::Stopped, false, "")) {
            manager->Stop();
        }
    }

    // The manager's channel must report "notify 0" before OnChannelStarted is called. This keeps
    // that order.
    void start() {
        ASSERT_EQ(manager->Start(), 0);
        ASSERT_TRUE(awaiter.WaitFor("notify 0"));
        manager->OnChannelStarted();
    }
    bool waitBatchesEnded(size_t count) {
        return awaiter.WaitUntil([count](const auto& e) { return Count(e, "batch-ended") >= count; });
    }
    std::vector<std::string> events() { return awaiter.Events(); }

    bool autoComplete = true;
    KestroTest::Awaiter awaiter;
    std::mutex mutex;
    std::vector<KestroFileTransferEvents> reports;
    std::vector<nlohmann::json> metrics;
    std::shared_ptr<FakeTransferChannel> channel;
    std::shared_ptr<FileTransferManager> manager;
};

TEST(FileTransferRecord, MadeFromRequestedPaths) {
    struct Case {
        std::string local;
        std::string remote;
        FileTransferDirection direction;
        std::string channelLocal;
        std::string channelRemote;
        std::string finalRemote;
    };
    const Case cases[] = {
        {"/home/u/a.txt", "a.txt", FileTransferDirection::LocalToRemote, "/home/u/a.txt", "a.txt.kestronload",
         "a.txt"},
        // Characters the VM's file system refuses become '_'; control bytes go.
        {"/h/x", "a:b?c<d>e\"f\\g|h*i\x01\x7fj\xc3\xa9", FileTransferDirection::LocalToRemote, "/h/x",
         "a_b_c_d_e_f_g_h_ij\xc3\xa9.kestronload", "a_b_c_d_e_f_g_h_ij\xc3\xa9"},
        {"/dl/r.pdf", "/vm/r:1.pdf", FileTransferDirection::RemoteToLocal, "/dl/r.pdf.kestronload",
         "/vm/r:1.pdf", "/vm/r:1.pdf"},
    };
    for (const auto& c : cases) {
        const auto t = Transfer::Make(c.local, c.remote, c.direction);
        EXPECT_EQ(t.transaction.localPath.string(), c.channelLocal);
        EXPECT_EQ(t.transaction.remotePath.string(), c.channelRemote);
        EXPECT_EQ(t.finalRemotePath, c.finalRemote);
        EXPECT_EQ(t.finalLocalPath, c.local);
        EXPECT_EQ(t.directoryId, 0u);
        EXPECT_EQ(t.batchId, 0u);
    }
    // toString always names the source side first.
    EXPECT_EQ(Transfer::Make("/a", "b", FileTransferDirection::LocalToRemote).toString(),
              "[local]|/a => [remote]|b");
    EXPECT_EQ(Transfer::Make("/a", "/b", FileTransferDirection::RemoteToLocal).toString(),
              "[remote]|/b => [local]|/a");
}

TEST(FileTransferRecord, IdsFollowThePairOfPathsOnly) {
    using QOZ::TransferId;
    // Direction does not change the id; only the two paths do.
    EXPECT_EQ(Transfer::Make("/a/b", "c", FileTransferDirection::LocalToRemote).id,
              Transfer::Make("/a/b", "c", FileTransferDirection::RemoteToLocal).id);
    // Repeated separators are normalised, and the two paths are kept apart: "ab"+"c" differs from
    // "a"+"bc", and swapping the paths changes the id.
    EXPECT_EQ(TransferId("/a//b", "c"), TransferId("/a/b", "c"));
    EXPECT_NE(TransferId("ab", "c"), TransferId("a", "bc"));
    EXPECT_NE(TransferId("/a", "b"), TransferId("/b", "a"));
}

TEST(FileTransferManagerLifecycle, StateRefusals) {
    {
        // A value cast into FileTransferType that Start refuses. The factory never runs, so no
        // channel is made.
        Harness h(static_cast<QOZ::FileTransferType>(5));
        // An unknown kind of transfer ends the start and leaves the manager
        // ready for another one.
        EXPECT_EQ(h.manager->Start(), CHANNEL_INVALID);
        EXPECT_EQ(h.manager->GetState(), NetworkState::Stopped);
        EXPECT_EQ(h.channel, nullptr);
    }
    Harness h;
    // Before any start, the state-changing calls and requests are all refused.
    EXPECT_EQ(h.manager->Resume(), NOT_IMPLEMENTED);
    EXPECT_EQ(h.manager->Pause(), NOT_IMPLEMENTED);
    EXPECT_EQ(h.manager->Stop(), NETWORK_STATE_INVALID);
    EXPECT_FALSE(h.manager->upload({Transfer::Make("/x", "x", FileTransferDirection::LocalToRemote)}));
    EXPECT_FALSE(h.manager->download({Transfer::Make("/x", "/x", FileTransferDirection::RemoteToLocal)}));
    EXPECT_FALSE(h.manager->cancel({1}));
    h.start();
    EXPECT_EQ(h.manager->Start(), NETWORK_STATE_INVALID);
    EXPECT_FALSE(h.manager->hasOngoingTransfers());
    EXPECT_EQ(h.manager->Stop(), 0);
    // Stop reports "notify 1", and only then does OnChannelStopped finish the stop.
    ASSERT_TRUE(h.awaiter.WaitFor("notify 1"));
    h.manager->OnChannelStopped();
    EXPECT_EQ(h.manager->GetState(), NetworkState::Stopped);
    // A stopped manager starts again with a new channel.
    auto first = h.channel;
    ASSERT_EQ(h.manager->Start(), 0);
    EXPECT_NE(h.channel, first);
}

TEST(FileTransferManagerUpload, FilesReachFreeCleanedNames) {
    KestroTest::TempDir dir("kestro-ftm");
    std::ofstream(dir.File("a.txt")) << "abc";
    std::ofstream(dir.File("b.txt")) << "defgh";
    Harness h;
    h.start();
    // A 9-byte file already on the server takes "a.txt".
    h.channel->putRemote("a.txt", {false, 9, 0644});  // the user's own file on the VM

    ASSERT_TRUE(h.manager->upload(
        {Transfer::Make(dir.File("a.txt"), "a.txt", FileTransferDirection::LocalToRemote),
         Transfer::Make(dir.File("b.txt"), "b:c?.txt", FileTransferDirection::LocalToRemote),
         Transfer::Make(dir.File("b.txt"), "x", FileTransferDirection::Undefined)}));
    ASSERT_TRUE(h.waitBatchesEnded(1));
    const auto events = h.events();
    EXPECT_EQ(Count(events, "batch-started"), 1u);
    EXPECT_EQ(Count(events, "started "), 2u);
    // The Undefined-direction transfer is dropped, so two files of 3 and 5 bytes give a total of
    // 8.
    EXPECT_EQ(Count(events, "ready 2 0 8"), 1u);
    EXPECT_EQ(Count(events, "ended " + dir.File("a.txt") + "|a (1).txt|Succeed"), 1u);
    EXPECT_EQ(Count(events, "ended " + dir.File("b.txt") + "|b_c_.txt|Succeed"), 1u);
    // The batch's end is the last report, after both copies end.
    EXPECT_EQ(events.back(), "batch-ended");
    EXPECT_TRUE(h.channel->hasRemote("a.txt"));
    EXPECT_TRUE(h.channel->hasRemote("a (1).txt"));
    EXPECT_TRUE(h.channel->hasRemote("b_c_.txt"));
    EXPECT_FALSE(h.channel->hasRemote("b_c_.txt.kestronload"));

    std::lock_guard lock(h.mutex);
    ASSERT_EQ(h.metrics.size(), 2u);
    EXPECT_EQ(h.metrics[0]["transfer_direction"], "LocalToRemote");
    EXPECT_EQ(h.metrics[0]["file_extension"], ".txt");
    EXPECT_EQ(h.metrics[0]["transfer_status"], "Succeed");
    // A file sent on its own, not as part of a folder, records directory id 0.
    EXPECT_EQ(h.metrics[0]["directory_id"], 0u);
}

TEST(FileTransferManagerUpload, RefusedAndRepeatedFilesAreNotCounted) {
    KestroTest::TempDir dir("kestro-ftm");
    std::ofstream(dir.File("a.txt")) << "abc";
    std::ofstream(dir.File("r.txt")) << "r";
    Harness h;
    h.autoComplete = false;
    h.start();
    h.channel->refuse(dir.File("r.txt"));
    const auto a = Transfer::Make(dir.File("a.txt"), "a.txt", FileTransferDirection::LocalToRemote);
    const auto r = Transfer::Make(dir.File("r.txt"), "r.txt", FileTransferDirection::LocalToRemote);
    // The repeated "a" is dropped and the channel refuses "r", so only one copy is held.
    ASSERT_TRUE(h.manager->upload({a, a, r}));
    ASSERT_EQ(h.channel->held().size(), 1u);
    // The same pair again while it is running: skipped; its batch opens and
    // closes at once.
    EXPECT_FALSE(h.manager->upload({a}));
    ASSERT_TRUE(h.waitBatchesEnded(1));
    EXPECT_TRUE(h.manager->hasOngoingTransfers());

    h.channel->complete(h.channel->held().front(), FileTransferStatus::Succeed);
    ASSERT_TRUE(h.waitBatchesEnded(2));
    const auto events = h.events();
    EXPECT_EQ(Count(events, "batch-started"), 2u);
    EXPECT_EQ(Count(events, "ended "), 1u);  // the refused one gets no report
    // Only "a" is counted: 1 file of 3 bytes.
    EXPECT_EQ(Count(events, "ready 1 0 3"), 1u);
}

TEST(FileTransferManagerDownload, FailuresLeftoversAndTakenNames) {
    KestroTest::TempDir dir("kestro-ftm");
    std::ofstream(dir.File("x.bin")) << "mine";
    std::ofstream(dir.File("x.bin.kestronload")) << "old";  // left by an earlier run
    Harness h;
    h.start();
    h.channel->putRemote("/vm/x.bin", {false, 5, 0644});
    h.channel->putRemote("/vm/empty", {false, 0, 0644});

    ASSERT_TRUE(h.manager->download(
        {Transfer::Make(dir.File("x.bin"), "/vm/x.bin", FileTransferDirection::RemoteToLocal),
         Transfer::Make(dir.File("m"), "/vm/missing", FileTransferDirection::RemoteToLocal),
         Transfer::Make(dir.File("e"), "/vm/empty", FileTransferDirection::RemoteToLocal)}));
    ASSERT_TRUE(h.waitBatchesEnded(1));
    const auto events = h.events();
    // A remote file that does not exist fails before its copy starts, so it gets an ended report
    // but no started one.
    EXPECT_EQ(Count(events, "ended " + dir.File("m") + "|/vm/missing|FailedToPrepareTransfer"), 1u);
    EXPECT_EQ(Count(events, "started " + dir.File("m")), 0u);
    // The taken local "x.bin" pushes the download to "x (1).bin". The leftover temporary file from
    // an earlier run is left untouched.
    EXPECT_EQ(Count(events, "ended " + dir.File("x (1).bin") + "|/vm/x.bin|Succeed"), 1u);
    EXPECT_EQ(Count(events, "ended " + dir.File("e") + "|/vm/empty|Succeed"), 1u);
    // "/vm/missing" is not counted, so the total is the 5 bytes of x.bin plus 0 for "empty".
    EXPECT_EQ(Count(events, "ready 2 0 5"), 1u);
    EXPECT_EQ(ReadAll(dir.File("x.bin")), "mine");
    EXPECT_EQ(ReadAll(dir.File("x.bin.kestronload")), "old");
    EXPECT_EQ(ReadAll(dir.File("x (1).bin")), "xxxxx");
    // The number goes into the final name only, never into the temporary name.
    EXPECT_FALSE(fs::exists(dir.File("x.bin (1).kestronload")));
}

TEST(FileTransferManagerDownload, FailedCopyLeavesNoPartialFile) {
    KestroTest::TempDir dir("kestro-ftm");
    Harness h;
    h.autoComplete = false;
    h.start();
    h.channel->putRemote("/vm/big", {false, 10, 0644});
    ASSERT_TRUE(h.manager->download(
        {Transfer::Make(dir.File("big"), "/vm/big", FileTransferDirection::RemoteToLocal)}));
    ASSERT_TRUE(h.awaiter.WaitFor("queued"));
    // The fake writes 10 bytes locally even for a failed copy. The empty folder afterwards shows
    // the manager removed them.
    h.channel->complete(h.channel->held().front(), FileTransferStatus::RemoteReadingError);
    ASSERT_TRUE(h.waitBatchesEnded(1));
    EXPECT_EQ(Count(h.events(), "ended " + dir.File("big") + "|/vm/big|RemoteReadingError"), 1u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FileTransferManagerCancel, CancelAndStopEndEachCopyOnce) {
    KestroTest::TempDir dir("kestro-ftm");
    std::vector<Transfer> transfers;
    for (int i = 0; i < 3; ++i) {
        std::ofstream(dir.File(fmt::format("f{}", i))) << "data";
        transfers.push_back(Transfer::Make(dir.File(fmt::format("f{}", i)), fmt::format("f{}", i),
                                           FileTransferDirection::LocalToRemote));
    }
    Harness h;
    h.autoComplete = false;
    h.start();
    ASSERT_TRUE(h.manager->upload(transfers));
    ASSERT_EQ(h.channel->held().size(), 3u);
    EXPECT_TRUE(h.manager->hasOngoingTransfers());

    // A cancel naming only unknown ids returns false. One known id among unknown ones is enough
    // for true.
    EXPECT_FALSE(h.manager->cancel({12345}));
    EXPECT_TRUE(h.manager->cancel({transfers[0].id, 12345}));
    ASSERT_TRUE(h.awaiter.WaitFor("ended " + dir.File("f0") + "|f0|Cancelled"));

    // Stop ends the two copies still held. Each of the three copies gets exactly one ended report,
    // and the batch ends once.
    EXPECT_EQ(h.manager->Stop(), 0);
    ASSERT_TRUE(h.awaiter.WaitFor("notify 1"));
    h.manager->OnChannelStopped();
    EXPECT_EQ(h.manager->GetState(), NetworkState::Stopped);
    const auto events = h.events();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Count(events, fmt::format("ended {}|", dir.File(fmt::format("f{}", i)))), 1u) << i;
    }
    EXPECT_EQ(Count(events, "batch-ended"), 1u);
    EXPECT_FALSE(h.channel->hasRemote("f1.kestronload"));
}

TEST(FileTransferManagerFolders, DownloadFromHostileListingStaysInside) {
    KestroTest::TempDir dir("kestro-ftm");
    fs::create_directory(dir.path() / "dl");
    const std::string downloads = (dir.path() / "dl").string();
    Harness h;
    h.start();
    h.channel->putRemote("/vm/Photos", {true, 0, 07777});
    h.channel->putRemote("/vm/Photos/a.jpg", {false, 3, 0644});
    h.channel->putRemote("/vm/Photos/sub", {true, 0, 04755});
    h.channel->putRemote("/vm/Photos/sub/c.jpg", {false, 4, 0644});
    h.channel->putRemote("/vm/Photos/loop", {true, 0, 0755});  // a link to a folder, listed as a file
    // Besides real entries, the listing holds ".", "..", names that climb out ("../up",
    // "../../evil"), a name with a newline, an empty name, a name with a separator, and a repeated
    // "a.jpg".
    h.channel->putListing("/vm/Photos",
                          Directory{"",
                                    {{".", {}, {}}, {"..", {}, {}}, {"sub", {}, {}}, {"../up", {}, {}}},
                                    {"a.jpg", "../../evil", "x\n", "", "a/b", "..", "a.jpg", "loop"}});
    h.channel->putListing("/vm/Photos/sub", Directory{"", {}, {"c.jpg"}});

    ASSERT_TRUE(h.manager->download(
        {Transfer::Make(downloads + "/Photos", "/vm/Photos", FileTransferDirection::RemoteToLocal)}));
    ASSERT_TRUE(h.waitBatchesEnded(1));
    const auto events = h.events();
    // Two files of 3 and 4 bytes make the total 7. None of the odd names is counted.
    EXPECT_EQ(Count(events, "ready 2 1 7"), 1u);
    EXPECT_EQ(Count(events, "ended " + downloads + "/Photos/a.jpg|/vm/Photos/a.jpg|Succeed"), 1u);
    EXPECT_EQ(Count(events, "ended " + downloads + "/Photos/sub/c.jpg|/vm/Photos/sub/c.jpg|Succeed"), 1u);
    // "loop" is listed as a file but its entry is a folder, so it fails before copying.
    EXPECT_EQ(Count(events, "ended " + downloads + "/Photos/loop|/vm/Photos/loop|FailedToPrepareTransfer"),
              1u);

    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        written.push_back(fs::relative(entry.path(), dir.path()).string());
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        // Modes 07777 and 04755 on the server must not bring their special bits to local disk.
        EXPECT_EQ(status.st_mode & 07000, 0u) << entry.path();
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"dl", "dl/Photos", "dl/Photos/a.jpg", "dl/Photos/sub",
                                                 "dl/Photos/sub/c.jpg"}));
}

TEST(FileTransferManagerFolders, UploadCreatesFreeCleanedFolders) {
    KestroTest::TempDir dir("kestro-ftm");
    const fs::path docs = dir.path() / "Docs";
    fs::create_directories(docs / "x:y");
    fs::create_directories(docs / "empty");
    std::ofstream(docs / "r.txt") << "r";
    std::ofstream(docs / "x:y" / "z.txt") << "zz";
    // The local folder mode is set here so the test can check that the created remote folder
    // carries it.
    fs::permissions(docs, fs::perms(0750));
    Harness h;
    h.start();
    h.channel->putRemote("Docs", {true, 0, 0755});  // taken on the VM

    ASSERT_TRUE(
        h.manager->upload({Transfer::Make(docs.string(), "Docs", FileTransferDirection::LocalToRemote)}));
    ASSERT_TRUE(h.waitBatchesEnded(1));
    const auto events = h.events();
    // Two files, "r" and "zz", total 3 bytes.
    EXPECT_EQ(Count(events, "ready 2 1 3"), 1u);
    EXPECT_EQ(Count(events, "ended " + (docs / "r.txt").string() + "|Docs (1)/r.txt|Succeed"), 1u);
    EXPECT_EQ(Count(events, "ended " + (docs / "x:y" / "z.txt").string() + "|Docs (1)/x_y/z.txt|Succeed"),
              1u);
    // Empty folders are created too, and the "x:y" folder is cleaned to "x_y" like a file name.
    EXPECT_TRUE(h.channel->hasRemote("Docs (1)/empty"));
    EXPECT_TRUE(h.channel->hasRemote("Docs (1)/x_y"));
    EXPECT_EQ(h.channel->remoteMode("Docs (1)"), 0750u);
}

TEST(FileTransferManagerFolders, UnreadableFolderStillClosesTheBatch) {
    KestroTest::TempDir dir("kestro-ftm");
    Harness h;
    h.start();
    h.channel->putRemote("/vm/Locked", {true, 0, 0755});
    // Listing "/vm/Locked" returns PermissionDenied. The batch must still end, with no copy
    // reports and no local folder.
    h.channel->failListing("/vm/Locked");
    ASSERT_TRUE(h.manager->download(
        {Transfer::Make(dir.File("Locked"), "/vm/Locked", FileTransferDirection::RemoteToLocal)}));
    ASSERT_TRUE(h.waitBatchesEnded(1));
    EXPECT_EQ(Count(h.events(), "ended "), 0u);
    EXPECT_FALSE(fs::exists(dir.File("Locked")));
}

}  // namespace
