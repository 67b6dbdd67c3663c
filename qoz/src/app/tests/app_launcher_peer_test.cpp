// The App against a real launcher: Node.js starts the application program
// (built on the App tests' fakes) on its IPC channel and drives it
// (tests/peers/launcher_peer.js, "app-" scenarios).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "network/tests/peer_process.h"

extern char** environ;

namespace {

constexpr const char* kNode = "/usr/bin/node";

std::string BinaryDir() {
    const char* root = std::getenv("KESTRO_BINARY_DIR");
    return root != nullptr ? root : KESTRO_BINARY_DIR;
}

nlohmann::json RunScenario(const std::string& scenario) {
    int out[2];
    if (pipe(out) != 0) {
        return {};
    }
    std::vector<std::string> argv = {kNode, PeerTest::PeerScript("launcher_peer.js"), scenario,
                                     BinaryDir() + "/qoz/src/app/app_launcher_child"};
    std::vector<char*> raw;
    for (auto& arg : argv) {
        raw.push_back(arg.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[65536];
    ssize_t count = 0;
    while ((count = read(out[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    close(out[0]);
    if (spawned != 0) {
        return {};
    }
    waitpid(pid, nullptr, 0);
    return nlohmann::json::parse(text, nullptr, false);
}

// The "finish" line the application sent, null when none.
nlohmann::json Finish(const nlohmann::json& summary) {
    for (const auto& message : summary["received"]) {
        if (message.value("channel", "") == "comchan" && message.value("status", "") == "finish") {
            return message;
        }
    }
    return nullptr;
}

class AppLauncherPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kNode, X_OK) != 0) {
            GTEST_SKIP() << kNode << " is not installed (Debian package nodejs): no launcher to test against";
        }
    }
};

TEST_F(AppLauncherPeerTest, EachEndReachesTheLauncherWithItsCodeAndStatus) {
    struct Case {
        const char* scenario;
        int finishCode;  // -1: no finish line expected
        int status;
    };
    const std::vector<Case> cases = {
        {"app-quit", 0, 0},            // SIGTERM from the launcher: a user's quit
        {"app-client-fail", 800, 80},  // the QUIC channel manager could not connect
        {"app-ctrl-timeout", 617, 60}, // the control channel never came up, servers reachable
        {"app-no-vm", 2, 2},           // no VM UUID
        {"app-no-socket", -1, 10},     // the link is no socket: ends at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const nlohmann::json summary = RunScenario(c.scenario);
        ASSERT_TRUE(summary.is_object()) << summary;
        EXPECT_TRUE(summary["error"].is_null()) << summary["error"];
        EXPECT_EQ(summary["exit"], c.status);
        const auto finish = Finish(summary);
        if (c.finishCode >= 0) {
            ASSERT_FALSE(finish.is_null()) << summary;
            EXPECT_EQ(finish["code"], c.finishCode);
        }
    }
}

}  // namespace
