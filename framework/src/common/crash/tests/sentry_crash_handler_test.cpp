/*
 * Drives SentryCrashHandler against a fresh temporary write location with no endpoint, so each
 * captured event is only stored under crashhandler/pending. The tests read each stored report.json
 * back to check its tags, contexts, user and attachments. The fixture's Init configures fixed
 * start-up facts and then calls Init, Capture records one event and consumes the pending reports,
 * and TearDown calls Cleanup before deleting the directory. Log assertions need console fallback
 * on so that captured stdout holds the logger's lines.
 */
#include "crash/sentry_crash_handler.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "platform/crash/crash_reporter.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A reporter on a fresh write location; events are stored only (no
// endpoint). Reads back what a captured event carries.
class SentryCrashHandlerTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-sentry-XXXXXX").string();
        // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, so no two
        // tests share a write location.
        m_Root = mkdtemp(pattern.data());
        Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    }
    void TearDown() override {
        // Cleanup runs before the directory is removed, so the reporter is shut down before its
        // files go; fallback is switched off again for later tests.
        m_Handler.Cleanup();
        Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
        fs::remove_all(m_Root);
    }
    void Init(QOZ::CrashStartupFacts facts, std::vector<QOZ::AntivirusInfo> antivirus = {}) {
        QOZ::CrashReporterSettings settings;
        settings.writeLocation = m_Root.string();
        // The lambda holds its own copy of facts, so it ignores the options argument (null here)
        // and returns the same facts on every call.
        settings.describeOptions = [facts](const std::shared_ptr<QOZ::Options>&) { return facts; };
        m_Handler.Configure(std::move(settings));
        m_Handler.Init(nullptr, antivirus);
    }
    // Captures an event and returns its stored report.
    json Capture() {
        m_Handler.CaptureEvent("probe", json::object(), json::object(), "error");
        // Every pending report is parsed and deleted, so the next Capture sees only its own event;
        // when several are present, the last one read is returned.
        json found;
        for (const auto& entry : fs::directory_iterator(m_Root / "crashhandler" / "pending")) {
            std::ifstream in(entry.path() / "report.json");
            std::stringstream text;
            text << in.rdbuf();
            found = json::parse(text.str());
            fs::remove_all(entry.path());
        }
        return found;
    }

    fs::path m_Root;
    QOZ::SentryCrashHandler m_Handler;
};

TEST_F(SentryCrashHandlerTest, GpuInformationSetsTagsAndContextAndLaterCallsReplaceMembers) {
    Init({});
    testing::internal::CaptureStdout();
    m_Handler.AddGPUInformation({{"overlay_accel", "hardware"}, {"modes", {1, 2}}, {"driver", {{"v", 3}}}});
    json report = Capture();
    EXPECT_EQ(report["tags"]["overlay_accel"], "hardware");
    EXPECT_FALSE(report["tags"].contains("modes")) << "arrays and objects give no tag";
    EXPECT_FALSE(report["tags"].contains("driver"));
    EXPECT_EQ(report["contexts"]["GPU"],
              (json{{"overlay_accel", "\"hardware\""}, {"modes", {"1", "2"}}, {"driver", {{"v", "3"}}}}));

    // A later object replaces members by key and keeps the rest: overlay_accel becomes software,
    // while modes from the first call stays in the context.
    m_Handler.AddGPUInformation({{"overlay_accel", "software"}});
    // Values that are not objects are ignored and logged with their compact JSON text.
    m_Handler.AddGPUInformation(json::array({1}));
    m_Handler.AddGPUInformation("text");
    report = Capture();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report["tags"]["overlay_accel"], "software");
    EXPECT_EQ(report["contexts"]["GPU"]["overlay_accel"], "\"software\"");
    EXPECT_EQ(report["contexts"]["GPU"]["modes"], (json{"1", "2"}));
    EXPECT_NE(log.find("GPU information must be a JSON object, ignoring: [1]"), std::string::npos) << log;
    EXPECT_NE(log.find("GPU information must be a JSON object, ignoring: \"text\""), std::string::npos)
        << log;
}

TEST_F(SentryCrashHandlerTest, UserProviderAndAntivirus) {
    struct Case {
        std::string userId;
        int provider;
        std::vector<QOZ::AntivirusInfo> antivirus;
        json user;  // null: none set
        std::string providerTag;
        json antivirusTag;  // null: no tag
    };
    const std::vector<Case> cases = {
        {"123e4567-e89b-12d3-a456-426614174000",
         0,
         {},
         {{"id", "123e4567-e89b-12d3-a456-426614174000"}},
         "legacy",
         nullptr},
        {"not-a-uuid", 2, {{"B", false, true}, {"A", false, false}}, nullptr, "Unknown", "A + B"},
        {"123e4567e89b12d3a456426614174000",
         7,
         {{"Z", true, true}, {"B", false, true}, {"C", true, false}},
         {{"id", "123e4567-e89b-12d3-a456-426614174000"}},
         "???",
         "C + Z"},
    };
    for (const Case& c : cases) {
        QOZ::CrashStartupFacts facts;
        facts.launcherUserId = c.userId;
        facts.vmProvider = c.provider;
        Init(facts, c.antivirus);
        const json report = Capture();
        EXPECT_EQ(report.value("user", json()), c.user) << c.userId;
        EXPECT_EQ(report["tags"]["vm.provider"], c.providerTag) << c.userId;
        EXPECT_EQ(report["tags"].value("antivirus", json()), c.antivirusTag) << c.userId;
        // Cleanup between cases lets the next Configure and Init start a new reporter on the same
        // write location.
        m_Handler.Cleanup();
    }
    EXPECT_EQ(QOZ::AntivirusSummary({{"A", true, true}, {"B", false, false}}),
              "A (enabled, up-to-date), B (disabled, out-of-date)");
}

TEST_F(SentryCrashHandlerTest, StreamerVersionContext) {
    Init({});
    m_Handler.SetCtrlChanVersion(3, 12, 0);
    EXPECT_EQ(Capture()["contexts"]["Streamer info"], (json{{"version", "3.12.0"}}));
}

TEST_F(SentryCrashHandlerTest, ExtraLogFileMustStayInTheWriteLocation) {
    // A secret kept next to the write location must not be reachable through
    // the option that names the extra log file.
    std::ofstream(m_Root / "secret.key") << "PRIVATE";
    fs::create_directories(m_Root / "sub");
    QOZ::CrashStartupFacts facts;
    // Climbs out of the write location and back in by its directory name, so the file exists but
    // the name is not a bare file name.
    facts.extraLogFile = "../" + m_Root.filename().string() + "/secret.key";
    testing::internal::CaptureStdout();
    Init(facts);
    m_Handler.CaptureEvent("probe", json::object(), json::object(), "error");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("is not a plain file name, not attached"), std::string::npos) << log;
    for (const auto& entry : fs::recursive_directory_iterator(m_Root / "crashhandler")) {
        EXPECT_EQ(entry.path().filename().string().find("secret"), std::string::npos) << entry.path();
    }
}

TEST_F(SentryCrashHandlerTest, NoWriteLocationLeavesReportingOff) {
    testing::internal::CaptureStdout();
    // Without Configure, the default settings have an empty write location, so reporting stays off
    // and no crashhandler directory is created.
    m_Handler.Init(nullptr, {});
    m_Handler.CaptureEvent("probe", json::object(), json::object(), "error");
    m_Handler.Cleanup();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("sentry: failed to get log path"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to shutdown sentry"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(m_Root / "crashhandler"));
}

}  // namespace
