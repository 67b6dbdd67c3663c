// The browser child run for real, with a peer in the browser's place on the
// debugging pipe: what it is started with, its private profile, closing and
// killing, and its exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "platform/browser/devtools/chromium_child.h"
#include "platform/browser/devtools/devtools_client.h"
#include "testing/await_limit.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace KestroPlatform {
namespace {

// Starts the child for every test in a fresh temporary folder, and connects a client whose writer
// writes whole commands to the child's write pipe. The clock is fixed at 0, and ExpireRequests is
// never called.
class ChromiumChildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        launch.browser = KestroTest::PeerScript("devtools_browser_peer.py");
        launch.profileParent = dir.path().string();
        launch.lang = "fr-FR";
        launch.acceptLanguages = "fr-FR,fr";
        launch.switches = {"--disable-pinch"};
        std::string error;
        // A failed start stops the test here, before any client exists.
        ASSERT_TRUE(child.Start(launch, &error)) << error;
        client = std::make_unique<DevToolsClient>(
            [this](const std::string& text) {
                // A short write counts as a failure, so Send then reports kClosed.
                return ::write(child.WriteFd(), text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size());
            },
            [] { return int64_t{0}; }, [this](const DevToolsEvent& event) { started = event; });
    }

    // Reads from the browser until `done` holds or the await limit passes.
    template <typename Done>
    bool Pump(Done done) {
        // Polls the read end with the time left, reads up to 4096 bytes and feeds them to the
        // client. Returns false when the time runs out or poll fails.
        const auto deadline = std::chrono::steady_clock::now() + KestroTest::kAwaitLimit;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{child.ReadFd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            uint8_t buffer[4096];
            const ssize_t n = ::read(child.ReadFd(), buffer, sizeof buffer);
            if (n <= 0) {
                // At end of stream or on a read error, the result depends only on whether done
                // already holds.
                return done();
            }
            client->OnBytes(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
        }
        return true;
    }

    KestroTest::TempDir dir;
    ChromiumLaunch launch;
    ChromiumChild child;
    std::unique_ptr<DevToolsClient> client;
    std::optional<DevToolsEvent> started;
};

TEST_F(ChromiumChildTest, StartsWithItsPipesAPrivateProfileAndNothingElseOpen) {
    ASSERT_TRUE(Pump([&] { return started.has_value(); }));
    const std::string profile = child.Profile();
    // The whole argument list is compared as text, so both the contents and the order are fixed.
    // Custom switches come after the language flags, with about:blank last.
    EXPECT_EQ(started->params["argv"].dump(),
              DevToolsJson(std::vector<std::string>{
                               "--remote-debugging-pipe", "--user-data-dir=" + profile, "--hide-scrollbars",
                               "--lang=fr-FR", "--accept-lang=fr-FR,fr", "--disable-pinch", "about:blank"})
                  .dump());
    EXPECT_EQ(started->params["home"], profile);
    // The profile folder's mode, written in octal, must give its owner sole access.
    EXPECT_EQ(started->params["mode"], 0700);
    // Python's own listing adds one descriptor above 4.
    const auto fds = started->params["fds"];
    // Descriptors 0, 3 and 4 must be present; at most one more entry is allowed, for the peer's
    // own listing.
    ASSERT_GE(fds.size(), 5u);
    EXPECT_EQ(fds[0], 0);
    EXPECT_EQ(fds[3], 3);
    EXPECT_EQ(fds[4], 4);
    EXPECT_LE(fds.size(), 6u);

    std::optional<DevToolsResponse> version;
    // Null params go out as an empty object.
    client->Send("Browser.getVersion", nullptr, [&](const DevToolsResponse& r) { version = r; });
    ASSERT_TRUE(Pump([&] { return version.has_value(); }));
    EXPECT_EQ(version->result["product"], "peer");

    bool closed = false;
    client->Send("Browser.close", nullptr, [&](const DevToolsResponse&) { closed = true; });
    ASSERT_TRUE(Pump([&] { return closed; }));
    // A browser that closes on request exits with 0, and its profile folder is removed.
    EXPECT_EQ(child.Stop(ChromiumChild::kCloseGraceMs), 0);
    EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST_F(ChromiumChildTest, ABrowserThatIgnoresCloseIsKilledAfterTheGraceTime) {
    bool acknowledged = false;
    client->Send("Peer.ignoreClose", nullptr, [&](const DevToolsResponse&) { acknowledged = true; });
    ASSERT_TRUE(Pump([&] { return acknowledged; }));
    const std::string profile = child.Profile();
    // 200 ms grace, then a kill. The status is reported as 128 plus the signal number.
    EXPECT_EQ(child.Stop(200), 128 + SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST_F(ChromiumChildTest, TheBrowsersOwnExitStatusIsReported) {
    ASSERT_TRUE(Pump([&] { return started.has_value(); }));
    // A null callback: nothing waits for an answer, and the child's exit code is the result.
    client->Send("Peer.exit", {{"code", 3}}, nullptr);
    // The command is in the pipe before our ends close; the child reads it
    // and ends with its own status.
    EXPECT_EQ(child.Stop(ChromiumChild::kCloseGraceMs), 3);
}

TEST(ChromiumChild, AMissingBrowserFailsAndLeavesNothingBehind) {
    KestroTest::TempDir dir;
    ChromiumLaunch launch;
    launch.browser = "/nonexistent/chromium";
    launch.profileParent = dir.path().string();
    ChromiumChild child;
    std::string error;
    // Start succeeds even for a missing browser, since exec only fails inside the child.
    ASSERT_TRUE(child.Start(launch, &error));
    // exec fails in the child: status 127.
    EXPECT_EQ(child.Stop(ChromiumChild::kCloseGraceMs), 127);
    // The profile made for the child is removed on Stop, leaving its parent folder empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    launch.profileParent = "/nonexistent";
    ChromiumChild none;
    // A missing profile parent fails Start itself, and the error names the profile folder.
    EXPECT_FALSE(none.Start(launch, &error));
    EXPECT_NE(error.find("profile folder"), std::string::npos);
}

}  // namespace
}  // namespace KestroPlatform
