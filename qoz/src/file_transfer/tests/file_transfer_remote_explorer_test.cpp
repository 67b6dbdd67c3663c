/*
 * Drives FileTransferRemoteExplorer against a fake transfer channel on a running engine, with a
 * canned listing or failure stored per path. Each test walks a path through the Walk helper, then
 * checks the result flag, the tree as flattened by Shape, and the first path the channel was asked
 * to list. The result comes back from the engine thread through a promise that the test thread
 * waits on. The cases cover skipped names, trailing and root separators, relative paths, partial
 * trees, oversized listings and a stopped channel.
 */
#include "file_transfer/file_transfer_remote_explorer.h"

#include <gtest/gtest.h>

#include <future>

#include "core/base_engine.h"
#include "fake_channel_fixture.h"
#include "testing/awaiter.h"

namespace {

using QOZ::FileTransferRemoteExplorer;
using QOZ::RemoteFileTree;

// Names of a tree, depth first: "name{files}[sub...]".
std::string Shape(const Directory& directory) {
    // Files end with a comma and subfolders nest in brackets, so folder "a" with file "x" and an
    // empty subfolder "b" gives "a{x,}[b{}[]]".
    std::string text = directory.name + "{";
    for (const auto& file : directory.files) {
        text += file + ",";
    }
    text += "}[";
    for (const auto& sub : directory.subdirectories) {
        text += Shape(sub);
    }
    return text + "]";
}

class RemoteExplorerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QOZ::FileTransferManager::ChannelCallbacks callbacks;
        callbacks.onNotification = [this](FileTransferChannelNotification n) {
            m_Events.Add(n == FileTransferChannelNotification::ChannelStarted ? "started" : "stopped");
        };
        m_Channel = std::make_shared<KestroTest::FakeTransferChannel>(std::move(callbacks));
        m_Engine->start();
        m_Engine->Add(std::static_pointer_cast<Channel>(m_Channel));
        // The engine starts before the channel is added, and SetUp blocks until ChannelStarted
        // arrives, so no test walks a channel that is still starting.
        ASSERT_TRUE(m_Events.WaitFor("started"));
    }
    void TearDown() override { m_Engine->stop(); }

    // Walks `path`; the callback's outcome, or nothing when none came.
    std::optional<std::pair<bool, RemoteFileTree>> Walk(const std::string& path) {
        // Each copy of the callback holds the promise through this shared pointer, so it stays
        // alive even if the callback runs after Walk has returned on a timeout.
        auto promise = std::make_shared<std::promise<std::pair<bool, RemoteFileTree>>>();
        auto future = promise->get_future();
        FileTransferRemoteExplorer explorer(m_Engine, m_Channel);
        const bool queued =
            explorer.getRemoteFileTree(path, [this, promise](bool success, RemoteFileTree tree) {
                EXPECT_TRUE(m_Engine->isEngineThread());
                promise->set_value({success, std::move(tree)});
            });
        // A false return means the request was refused and no callback is expected; the empty-path
        // and stopped-channel cases rely on this.
        if (!queued) {
            return std::nullopt;
        }
        if (future.wait_for(KestroTest::AwaitLimit()) != std::future_status::ready) {
            ADD_FAILURE() << "no callback for " << path;
            return std::nullopt;
        }
        return future.get();
    }

    KestroTest::Awaiter m_Events;
    std::shared_ptr<BaseEngine> m_Engine = std::make_shared<BaseEngine>("ExplorerTest");
    std::shared_ptr<KestroTest::FakeTransferChannel> m_Channel;
};

TEST_F(RemoteExplorerTest, ListsWhatEachPathNames) {
    m_Channel->putListing("/vm/T", Directory{"", {{".", {}, {}}, {"..", {}, {}}, {"s", {}, {}}}, {"f"}});
    m_Channel->putListing("/vm/T/s",
                          Directory{"", {{"../x", {}, {}}, {"", {}, {}}}, {"g", "link-to-folder"}});
    m_Channel->putListing("/vm/T/", Directory{"", {}, {"h"}});
    m_Channel->putListing("//", Directory{"", {}, {"root-file"}});
    m_Channel->putListing("rel", Directory{"", {}, {"r"}});
    struct Case {
        std::string path;
        std::string shape;
        std::string firstListing;
    };
    const Case cases[] = {
        // "." and "..", and names that would lead elsewhere, are never entered.
        {"/vm/T", "T{f,}[s{g,link-to-folder,}[]]", "/vm/T"},
        // A final separator lists the folder itself under an empty name.
        {"/vm/T/", "{h,}[]", "/vm/T/"},
        {"/", "{root-file,}[]", "//"},
        {"rel", "rel{r,}[]", "rel"},
    };
    for (const auto& c : cases) {
        // The count taken before the walk lets the last check pick the first listing this walk
        // asked for; for example, "/" is expected to ask for "//".
        const auto before = m_Channel->listed().size();
        const auto outcome = Walk(c.path);
        ASSERT_TRUE(outcome) << c.path;
        EXPECT_TRUE(outcome->first) << c.path;
        EXPECT_EQ(outcome->second.path, c.path);
        EXPECT_EQ(Shape(outcome->second.tree), c.shape) << c.path;
        EXPECT_EQ(m_Channel->listed().at(before), c.firstListing);
    }
}

TEST_F(RemoteExplorerTest, FailuresGiveThePartialTreeOrNoCallback) {
    // The failing middle folder is still kept, empty, and the walk goes on to "z", which has no
    // stored listing; only the result flag reports the failure.
    m_Channel->putListing("/vm/F", Directory{"", {{"a", {}, {}}, {"bad", {}, {}}, {"z", {}, {}}}, {"f"}});
    m_Channel->putListing("/vm/F/a", Directory{"", {}, {"in-a"}});
    m_Channel->failListing("/vm/F/bad");
    const auto outcome = Walk("/vm/F");
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->first);
    EXPECT_EQ(Shape(outcome->second.tree), "F{f,}[a{in-a,}[]bad{}[]z{}[]]");

    // An empty path must be refused outright, because a request that is queued but never answered
    // would also add a failure.
    EXPECT_FALSE(Walk(""));

    // More entries than a walk takes: refused, not held.
    Directory huge;
    huge.files.assign(QOZ::kMaxRemoteTreeEntries + 1, "f");
    m_Channel->putListing("/vm/huge", huge);
    const auto big = Walk("/vm/huge");
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->first);
}

TEST_F(RemoteExplorerTest, StoppedChannelIsRefused) {
    // Removing the channel stops it, and the explorer must then refuse without ever calling the
    // callback.
    m_Engine->Remove(std::static_pointer_cast<Channel>(m_Channel));
    ASSERT_TRUE(m_Events.WaitFor("stopped"));
    FileTransferRemoteExplorer explorer(m_Engine, m_Channel);
    EXPECT_FALSE(explorer.getRemoteFileTree("/vm", [](bool, RemoteFileTree) { ADD_FAILURE(); }));
}

}  // namespace
