/*
 * Runs HelperLinkBackend against a real helper process: both the helper and browser paths point at
 * a peer script, and its arguments pick how it behaves. Each test builds a backend through
 * Backend, initializes it, creates a browser and pumps the fake loop until the expected outcome
 * shows up in the recorded events, counters or descriptor count. The checks cover a helper that
 * exits with a status, one that never says hello, and hostile helpers whose bad records must
 * either end the link or be refused without reaching the application.
 */
#include <dirent.h>

#include "cef_overlay/tests/helper_link_fixture.h"
#include "testing/peer_process.h"

namespace QOZ {
namespace {

using Testing::HelperLinkFixture;

// Counts entries in /proc/self/fd, returning 0 if it cannot be opened. The count includes the
// directory stream's own descriptor and the "." and ".." entries, so it is only useful when
// compared with another call made the same way.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// The helper arguments become the peer script's behaviour selector. The hello wait defaults to ten
// seconds so that only the test that means to time out does so.
std::shared_ptr<HelperLinkBackend> Backend(KestroPlatform::FakeMainLoop& loop, std::shared_ptr<AppInterface> app,
                                           std::vector<std::string> arguments,
                                           std::chrono::milliseconds hello = std::chrono::milliseconds(10000)) {
    HelperLinkSettings settings;
    settings.helperPath = KestroTest::PeerScript("overlay_helper_peer.py");
    settings.browserPath = settings.helperPath;
    settings.helperArguments = std::move(arguments);
    settings.helloWait = hello;
    return std::make_shared<HelperLinkBackend>(loop, app, settings);
}

TEST_F(HelperLinkFixture, HelperExitIsReportedWithItsStatusAndReaped) {
    // Taken before any helper starts, so the count after the backend is destroyed must match
    // exactly if the link and the helper's descriptors were all released.
    const std::size_t before = OpenDescriptors();
    auto backend = Backend(loop, app, {"hello-exit", "7"});
    ASSERT_TRUE(backend->InitPlatform());
    ASSERT_TRUE(backend->Initialize(Config()));
    ASSERT_TRUE(backend->CreateBrowser(Config(), true, 1.0f, events));
    ASSERT_TRUE(Pump([&] { return !events->lost.empty(); }));
    EXPECT_EQ(events->lost, std::vector<std::string>{"helper link closed, exit status 7"});
    // The next browser gets a new helper.
    ASSERT_TRUE(backend->CreateBrowser(Config(), true, 1.0f, events));
    EXPECT_TRUE(backend->HasBrowser());
    backend.reset();
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(HelperLinkFixture, SilentHelperFailsInitializeWithinItsWait) {
    // A 300 ms hello wait keeps the test short: the helper never greets, so Initialize must give
    // up and return false.
    auto backend = Backend(loop, app, {"never-hello"}, std::chrono::milliseconds(300));
    EXPECT_FALSE(backend->Initialize(Config()));
}

TEST_F(HelperLinkFixture, HostileHelperIsRefusedCountedAndTheViewerGoesOn) {
    struct Case {
        const char* kind;
        bool linkLost;
    };
    // linkLost marks the kinds that must end the link. The others must be refused or counted while
    // the browser survives.
    const Case cases[] = {
        {"too-long", true}, {"kind", true}, {"truncated", true}, {"deep", false}, {"unknown-command", false},
        {"burst", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // A fresh events object and an emptied call list for each case keep records from an
        // earlier case from satisfying this one's checks.
        events = std::make_shared<Testing::RecordingEvents>();
        app->calls.clear();
        auto backend = Backend(loop, app, {"hostile", c.kind, kOrigin});
        ASSERT_TRUE(backend->Initialize(Config()));
        ASSERT_TRUE(backend->CreateBrowser(Config(), true, 1.0f, events));
        if (c.linkLost) {
            ASSERT_TRUE(Pump([&] { return !events->lost.empty(); }));
            EXPECT_FALSE(backend->HasBrowser());
            continue;
        }
        const auto* channel = backend->Channel();
        if (std::string(c.kind) == "burst") {
            // Without a browser announced, every page message is dropped;
            // what did not fit the queue is counted there.
            ASSERT_TRUE(Pump([&] {
                // Every page message in the burst is either counted as arriving without a browser
                // or dropped by the channel's queue, so the two counts together must account for
                // all of them.
                return backend->GetCounters().pageMessagesWithoutBrowser + channel->DroppedCount() == 100000;
            }));
        } else {
            ASSERT_TRUE(Pump([&] {
                // Exactly one hostile record is expected, so it is either refused by the channel
                // or counted as a page message without a browser.
                return channel->RefusedCount() + backend->GetCounters().pageMessagesWithoutBrowser == 1;
            }));
        }
        EXPECT_TRUE(app->calls.empty());
        EXPECT_TRUE(events->lost.empty());
        EXPECT_TRUE(backend->HasBrowser());
    }
}

}  // namespace
}  // namespace QOZ
