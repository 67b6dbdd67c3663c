// The viewer's whole front end against a real launcher: Node.js starts the
// program (the viewer on a stand-in session client) on its IPC channel,
// waits for its first notifications, sends actions and ends it with SIGTERM
// as the launcher does (tests/peers/launcher_peer.js, "app-quit").
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace {

constexpr const char* kNode = "/usr/bin/node";

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ViewerLauncher, SigtermFromTheLauncherEndsTheSessionWithZero) {
    if (access(kNode, X_OK) != 0) {
        GTEST_SKIP() << kNode << " is not installed (Debian package nodejs): no launcher to test against";
    }
    KestroTest::TempDir dir{"kestro-viewer-launcher"};
    const std::string home = dir.File("home");
    std::filesystem::create_directory(home);
    // The launcher passes its environment on to the program it starts.
    setenv("HOME", home.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    const auto result = KestroTest::RunCommand({kNode, KestroTest::PeerScript("launcher_peer.js"), "app-quit",
                                                KestroTest::BinaryDir() + "/desktop/renderer/viewer_stub_child"});
    const std::string log = Slurp(home + "/.kestro/kestro.log");
    // The program shares the launcher's standard output: the summary is the
    // launcher's own line.
    nlohmann::json summary;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{\"received\"", 0) == 0) {
            summary = nlohmann::json::parse(line, nullptr, false);
        }
    }
    ASSERT_TRUE(summary.is_object()) << result.output << log;
    EXPECT_TRUE(summary["error"].is_null()) << summary["error"] << log;
    EXPECT_EQ(summary["exit"], 0) << log;
    nlohmann::json finish;
    for (const auto& message : summary["received"]) {
        if (message.value("channel", "") == "comchan" && message.value("status", "") == "finish") {
            finish = message;
        }
    }
    ASSERT_FALSE(finish.is_null()) << summary;
    EXPECT_EQ(finish["code"], 0);
    // The run went through its whole order: shortcuts registered after the
    // start-up, the loop ended by the application's stop.
    EXPECT_NE(log.find("Video driver offscreen"), std::string::npos) << log;
    std::size_t shortcuts = 0;
    for (std::size_t at = log.find("API: add "); at != std::string::npos; at = log.find("API: add ", at + 1)) {
        ++shortcuts;
    }
    EXPECT_EQ(shortcuts, 7u) << log;
    EXPECT_NE(log.find("API: add Gamepad shortcut #0 (LeftThumb + Select)"), std::string::npos) << log;
    EXPECT_NE(log.find("API: add Keyboard shortcut #4 (18 + 81)"), std::string::npos) << log;
    EXPECT_NE(log.find("reason window_closed"), std::string::npos) << log;
}

}  // namespace
