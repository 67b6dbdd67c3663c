// The page's set-up in the browser, and what keeps it on its origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/binding/page_guard.h"

namespace KestroHelper {
namespace {

using Json = KestroPlatform::DevToolsJson;
using KestroPlatform::DevToolsEvent;

class PageGuardTest : public ::testing::Test {
  protected:
    // Target T1, session S1 and main frame F1; the origin is the one navigations must stay on, and
    // the URL carries a query that Page.navigate must pass through unchanged.
    PageGuardTest() {
        setup.targetId = "T1";
        setup.sessionId = "S1";
        setup.mainFrameId = "F1";
        setup.url = "https://overlay.example/app?token=secret";
        setup.origin = "https://overlay.example";
        setup.names = {"__kb", "__kd"};
        setup.width = 1280;
        setup.height = 720;
        setup.scale = 2.0;
    }
    // Formats a command as method, session id ("-" when absent) and params, with any "source"
    // replaced by "<stub>" so the long script stays out of the expected list; it is checked by
    // itself at the end of the first test.
    std::string Line(const Json& command) {
        std::string line =
            command["method"].get<std::string>() + " " + command.value("sessionId", std::string("-"));
        Json params = command["params"];
        if (params.contains("source")) {
            params["source"] = "<stub>";
        }
        return line + " " + params.dump();
    }

    std::vector<Json> written;
    // Each outgoing text loses its last character before it is parsed and kept; the writer always
    // reports success.
    KestroPlatform::DevToolsClient client{[this](const std::string& text) {
                                              written.push_back(Json::parse(text.substr(0, text.size() - 1)));
                                              return true;
                                          },
                                          [] { return int64_t{0}; }, nullptr};
    PageSetup setup;
};

TEST_F(PageGuardTest, SetsThePageUpBeforeNavigating) {
    PageGuard guard(client, setup);
    guard.Begin();
    std::vector<std::string> lines;
    for (const auto& command : written) {
        lines.push_back(Line(command));
    }
    // Browser-wide commands carry no session and come first, then the page-session set-up, with
    // Page.navigate last.
    const std::vector<std::string> expected = {
        R"(Browser.setDownloadBehavior - {"behavior":"deny"})",
        R"(Target.setDiscoverTargets - {"discover":true})",
        R"(Page.enable S1 {})",
        R"(Runtime.enable S1 {})",
        R"(Runtime.addBinding S1 {"name":"__kb"})",
        R"(Page.addScriptToEvaluateOnNewDocument S1 {"source":"<stub>"})",
        R"(Fetch.enable S1 {"patterns":[{"resourceType":"Document","requestStage":"Request"}]})",
        R"(Emulation.setDeviceMetricsOverride S1 {"width":1280,"height":720,"deviceScaleFactor":2.0,"mobile":false})",
        R"(Emulation.setDefaultBackgroundColorOverride S1 {"color":{"r":0,"g":0,"b":0,"a":0}})",
        R"(Page.navigate S1 {"url":"https://overlay.example/app?token=secret"})",
    };
    EXPECT_EQ(lines, expected);
    // The script added at index 5 is exactly the stub built from the setup's names and origin.
    EXPECT_EQ(written[5]["params"]["source"], BuildPageStub(setup.names, setup.origin));
}

TEST_F(PageGuardTest, TopFrameNavigationsStayOnTheOriginAndOtherPagesClose) {
    PageGuard guard(client, setup);
    struct Case {
        std::string url;
        std::string frame;
        std::string answer;
    };
    // Uppercase host and explicit port 443 still continue, so the origin comparison ignores host
    // case and the default port. The wrong host, http scheme, port 8443, javascript: URL and empty
    // frame id are failed. Frame F9 is not the main frame and continues.
    const std::vector<Case> cases = {
        {"https://overlay.example/next", "F1", "Fetch.continueRequest"},
        {"https://OVERLAY.example:443/x", "F1", "Fetch.continueRequest"},
        {"https://evil.example/", "F1", "Fetch.failRequest"},
        {"http://overlay.example/", "F1", "Fetch.failRequest"},
        {"https://overlay.example:8443/", "F1", "Fetch.failRequest"},
        {"javascript:alert(1)", "F1", "Fetch.failRequest"},
        {"https://evil.example/", "", "Fetch.failRequest"},
        {"https://ads.example/frame", "F9", "Fetch.continueRequest"},
    };
    for (const auto& c : cases) {
        written.clear();
        guard.OnEvent(DevToolsEvent{"Fetch.requestPaused",
                                    {{"requestId", "R"}, {"request", {{"url", c.url}}}, {"frameId", c.frame}},
                                    "S1"});
        ASSERT_EQ(written.size(), 1u) << c.url;
        EXPECT_EQ(written[0]["method"], c.answer) << c.url;
        EXPECT_EQ(written[0]["params"]["requestId"], "R");
    }
    // The five failRequest cases above.
    EXPECT_EQ(guard.BlockedNavigations(), 5u);

    written.clear();
    // T1 is the page's own target and the worker is not a page, so only target P is closed, by a
    // command with no session.
    guard.OnEvent(
        DevToolsEvent{"Target.targetCreated", {{"targetInfo", {{"targetId", "T1"}, {"type", "page"}}}}, ""});
    guard.OnEvent(
        DevToolsEvent{"Target.targetCreated", {{"targetInfo", {{"targetId", "W"}, {"type", "worker"}}}}, ""});
    guard.OnEvent(
        DevToolsEvent{"Target.targetCreated", {{"targetInfo", {{"targetId", "P"}, {"type", "page"}}}}, ""});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(Line(written[0]), R"(Target.closeTarget - {"targetId":"P"})");
    EXPECT_EQ(guard.ClosedTargets(), 1u);
}

}  // namespace
}  // namespace KestroHelper
