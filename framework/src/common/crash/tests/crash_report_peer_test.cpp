// Crash reporting end to end: a child process that crashes leaves a report
// in the crash database, and the next start uploads it to a capture server
// (tests/peers/https_capture_peer.py) over verified HTTPS.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/https_capture_peer.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/private_system_store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCredential = "CRED-SECRET-KEY-0123";
constexpr const char* kSettingsSecret = "SETTINGS-SECRET-TOKEN";

using KestroTest::BinaryDir;

std::string Child() {
    return BinaryDir() + "/framework/src/common/crash/crash_reporting_child";
}

// `closeFds` are the parent's ends of the pipes: the child must not keep them
// open (a child holding the write end of its own standard input never sees it
// end).
pid_t Spawn(std::vector<std::string> argv, int stdinFd, int stdoutFd, std::vector<int> closeFds = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : closeFds) posix_spawn_file_actions_addclose(&actions, fd);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The raw wait status of the finished child; -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv) {
    const pid_t pid = Spawn(argv, -1, -1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CrashReportTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-crash-XXXXXX").string();
        m_Root = mkdtemp(pattern.data());
        fs::create_directories(WriteLocation());
    }
    void TearDown() override { fs::remove_all(m_Root); }

    fs::path WriteLocation() const { return m_Root / "home"; }
    fs::path Pending() const { return WriteLocation() / "crashhandler" / "pending"; }

    // Stored reports by kind ("crash", "event").
    std::map<std::string, fs::path> Reports() const {
        std::map<std::string, fs::path> reports;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Pending(), ec)) {
            const json report = json::parse(ReadFile(entry.path() / "report.json"), nullptr, false);
            if (report.is_object()) reports[report.value("kind", "?")] = entry.path();
        }
        return reports;
    }

    fs::path m_Root;
};

TEST_F(CrashReportTest, CrashWritesAReportWithContextsAndTagsButNoSecretsAndTheNextStartUploadsIt) {
    const int status = RunProgram({Child(), "crash", WriteLocation().string()});
    ASSERT_NE(status, -1);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was meant to crash";

    auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u) << "one crash and one captured event";
    ASSERT_TRUE(reports.count("crash"));
    ASSERT_TRUE(reports.count("event"));

    const json crash = json::parse(ReadFile(reports["crash"] / "report.json"));
    EXPECT_EQ(crash["signal"]["name"], "SIGSEGV");
    EXPECT_EQ(crash["signal"]["address"], "0x10");
    EXPECT_GT(crash["backtrace"].size(), 1u);
    EXPECT_EQ(crash["release"], "13.2.5");
    EXPECT_EQ(crash["environment"], "staging");
    EXPECT_EQ(crash["user"], (json{{"id", "123e4567-e89b-12d3-a456-426614174000"}}));
    // Scalars of the options and GPU contexts are kept as their JSON text.
    const json& options = crash["contexts"]["Renderer Startup Options"];
    EXPECT_EQ(options["ip"], "\"127.0.0.1\"");
    EXPECT_EQ(options["port"], "5000");
    EXPECT_EQ(options["server_mode"], "false");
    EXPECT_EQ(crash["contexts"]["Streamer info"], (json{{"version", "3.12.0"}}));
    EXPECT_EQ(crash["contexts"]["GPU"], (json{{"overlay_accel", "\"hardware\""}, {"vram", "4096"}}));
    EXPECT_EQ(crash["tags"]["vm.provider"], "openstack");
    EXPECT_EQ(crash["tags"]["antivirus"], "Defender");
    EXPECT_EQ(crash["tags"]["overlay_accel"], "hardware");
    EXPECT_EQ(crash["tags"]["vram"], "4096");
    EXPECT_TRUE(fs::is_regular_file(reports["crash"] / "modules.txt"));
    EXPECT_EQ(ReadFile(reports["crash"] / "attachments" / "0-extra.log"), "extra log line\n");

    const json event = json::parse(ReadFile(reports["event"] / "report.json"));
    EXPECT_EQ(event["message"], "NSException");
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["contexts"]["status"],
              (json{{"name", "\"NSRangeException\""}, {"backtrace", {"\"a\"", "\"b\""}}}));
    EXPECT_EQ(event["tags"]["where"], "\"test\"");
    EXPECT_EQ(event["tags"]["vm.provider"], "openstack");

    // Neither the service key nor anything of the settings file is stored.
    for (const auto& entry : fs::recursive_directory_iterator(WriteLocation() / "crashhandler")) {
        if (!entry.is_regular_file()) continue;
        const std::string text = ReadFile(entry.path());
        EXPECT_EQ(text.find(kCredential), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(kSettingsSecret), std::string::npos) << entry.path();
        EXPECT_NE(entry.path().filename(), "config") << entry.path();
    }

    KestroTest::HttpsCapturePeer server;
    ASSERT_GT(server.port(), 0);
    const std::string endpoint = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/store";
    const int started = RunProgram({Child(), "start", WriteLocation().string(), endpoint, server.CaFile()});
    ASSERT_TRUE(WIFEXITED(started)) << started;
    EXPECT_EQ(WEXITSTATUS(started), 0);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    std::set<std::string> uploaded;
    for (const json& request : requests) {
        EXPECT_EQ(request["path"], "/api/store");
        EXPECT_EQ(request["headers"].value("Authorization", ""), std::string("Bearer ") + kCredential);
        ASSERT_FALSE(request["parts"].empty());
        const json& first = request["parts"][0];
        EXPECT_EQ(first["name"], "report");
        const json report = json::parse(first["text"].get<std::string>());
        uploaded.insert(report["kind"].get<std::string>());
        for (const json& part : request["parts"]) {
            EXPECT_EQ(part["text"].get<std::string>().find(kCredential), std::string::npos);
            EXPECT_EQ(part["text"].get<std::string>().find(kSettingsSecret), std::string::npos);
        }
    }
    EXPECT_EQ(uploaded, (std::set<std::string>{"crash", "event"}));
    // Accepted reports leave the database.
    EXPECT_TRUE(Reports().empty());
}

TEST_F(CrashReportTest, RefusedUploadKeepsTheReportForTheNextStart) {
    ASSERT_NE(RunProgram({Child(), "crash", WriteLocation().string()}), -1);
    ASSERT_EQ(Reports().size(), 2u);
    // Nothing listens on this port: the uploads fail, the reports stay.
    KestroTest::HttpsCapturePeer server;
    ASSERT_GT(server.port(), 0);
    const std::string endpoint = "https://127.0.0.1:1/api/store";
    const int started = RunProgram({Child(), "start", WriteLocation().string(), endpoint, server.CaFile()});
    ASSERT_TRUE(WIFEXITED(started));
    EXPECT_EQ(Reports().size(), 2u);
    EXPECT_TRUE(server.Requests().empty());
}

// A configured CA bundle is the only trust: a service the system store vouches
// for gets nothing while the bundle does not vouch for it.
TEST_F(CrashReportTest, AConfiguredBundleIsTheOnlyTrust) {
    ASSERT_NE(RunProgram({Child(), "crash", WriteLocation().string()}), -1);
    ASSERT_EQ(Reports().size(), 2u);
    KestroTest::HttpsCapturePeer server;
    ASSERT_GT(server.port(), 0);
    KestroTest::TempDir other;
    ASSERT_FALSE(KestroTest::MakeTestCa(other).empty());
    KestroTest::TempDir store;
    fs::copy_file(server.CaFile(), store.File("ca-certificates.crt"));
    const std::string endpoint = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/store";

    // Starts the reporting child in a child that sees `store` as the system store.
    const auto start = [&](const std::string& bundle) {
        return KestroTest::RunWithSystemCaFolder(store.File(""), [&] {
            const int status = RunProgram({Child(), "start", WriteLocation().string(), endpoint, bundle});
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        });
    };
    const int refused = start(other.File("ca.pem"));
    if (refused == KestroTest::kNoPrivateStore) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(server.Requests().empty()) << "the configured bundle must be the only trust";
    EXPECT_EQ(Reports().size(), 2u);

    // Without a bundle the same store is trusted, and the reports leave.
    EXPECT_EQ(start(""), 0);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_TRUE(Reports().empty());
}

}  // namespace
