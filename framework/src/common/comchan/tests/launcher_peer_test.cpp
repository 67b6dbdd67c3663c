// The launcher link against a real launcher: Node.js spawns the client
// program with its link on descriptor 3 (tests/peers/launcher_peer.js).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "network/tests/peer_process.h"

extern char** environ;

namespace {

using KestroTest::BinaryDir;

constexpr const char* kNode = "/usr/bin/node";

// The launcher is a Node.js program: without Node these tests cannot run.
#define REQUIRE_NODE()                                                                   \
    do {                                                                                 \
        if (access(kNode, X_OK) != 0) {                                                  \
            GTEST_SKIP() << kNode                                                        \
                         << " is not installed (Debian package nodejs): no launcher to " \
                            "test the link against";                                     \
        }                                                                                \
    } while (false)

// Runs the launcher scenario and returns its JSON summary line.
nlohmann::json RunLauncher(const std::string& scenario, const std::string& heartbeatMs) {
    int out[2];
    if (pipe(out) != 0) {
        return {};
    }
    std::vector<std::string> argv = {kNode, PeerTest::PeerScript("launcher_peer.js"), scenario,
                                     BinaryDir() + "/framework/src/common/comchan/comchan_launcher_child",
                                     heartbeatMs};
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

std::vector<nlohmann::json> Notifications(const nlohmann::json& summary, const std::string& type) {
    std::vector<nlohmann::json> found;
    for (const auto& message : summary["received"]) {
        if (message.value("channel", "") == "notification" && message["data"].value("type", "") == type) {
            found.push_back(message["data"]["args"]);
        }
    }
    return found;
}

TEST(LauncherPeerTest, NodeIpcChannelCarriesCommandsNotificationsAndHeartbeats) {
    REQUIRE_NODE();
    const nlohmann::json summary = RunLauncher("ipc", "50");
    ASSERT_TRUE(summary.is_object()) << summary;
    EXPECT_TRUE(summary["error"].is_null()) << summary["error"];
    EXPECT_EQ(summary["exit"], 0);
    const auto actions = Notifications(summary, "action");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["data"],
              nlohmann::json::parse(R"({"type":"windowVisibility","args":{"visibility":"hidden"}})"));
    EXPECT_EQ(Notifications(summary, "quit").size(), 1u);
}

TEST(LauncherPeerTest, RawLinkSurvivesSplitMalformedAndOversizedLinesAndTheLauncherLeaving) {
    REQUIRE_NODE();
    const nlohmann::json summary = RunLauncher("raw", "50");
    ASSERT_TRUE(summary.is_object()) << summary;
    EXPECT_TRUE(summary["error"].is_null()) << summary["error"];
    // The client saw the end of the stream, stopped its channel and ended.
    EXPECT_EQ(summary["exit"], 0);

    std::vector<std::string> steps;
    for (const auto& args : Notifications(summary, "action")) {
        steps.push_back(args["data"].is_object() ? args["data"].value("step", "?") : "string");
    }
    // The split command arrived once and whole; the malformed and the huge
    // lines produced nothing; the echo too long to send was refused (and told)
    // rather than cut; the last command, ended by the stream, still counted.
    EXPECT_EQ(steps, (std::vector<std::string>{"split", "before", "after", "afterHuge", "last"}));
    ASSERT_EQ(Notifications(summary, "sendFailed").size(), 1u);
    for (const auto& message : summary["received"]) {
        EXPECT_FALSE(message.contains("unparsable")) << message;
    }
    bool heartbeat = false;
    for (const auto& message : summary["received"]) {
        heartbeat = heartbeat || message == nlohmann::json{{"cmd", "heartbeat"}};
    }
    EXPECT_TRUE(heartbeat);
}

}  // namespace
