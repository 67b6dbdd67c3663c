// The helper program run for real: its one line on standard output, the
// application chosen by process type, exit codes, and the renderer's life on
// the viewer's socket.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "helper/app/helper_process.h"
#include "platform/browser/ipc_wire.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace KestroHelper {
namespace {

using KestroPlatform::CefCommandLine;

// The built helper binary, found under the test binary directory.
std::string Helper() {
    return KestroTest::BinaryDir() + "/helper/KestroViewerHelper";
}

struct ProgramCase {
    std::vector<std::string> switches;
    int status;
    bool printed;
};

// Each case runs the real binary. An unusable --kestro-browser ends with status 1 before anything
// reaches standard output; otherwise the line prints first and --type decides: gpu-process and
// utility exit 0, no type, zygote and Browser give 255, and a renderer with no socket exits 1.
// --type=Renderer exits 1 like a renderer, not 0 like the other types, so the type is matched
// ignoring case.
TEST(HelperProgram, PrintsItsCommandLineAndExitsByProcessType) {
    KestroTest::TempDir dir;
    const std::string notExecutable = dir.File("chromium");
    // The file exists but is never made executable, so it fails the browser check as a missing
    // path does.
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    const std::vector<ProgramCase> cases = {
        {{"--kestro-browser=/bin/true", "--type=gpu-process"}, 0, true},
        {{"--kestro-browser=/bin/true", "--type=utility", "--lang=fr"}, 0, true},
        {{"--kestro-browser=/bin/true"}, 255, true},
        {{"--kestro-browser=/bin/true", "--type=zygote"}, 255, true},
        {{"--kestro-browser=/bin/true", "--type=Browser"}, 255, true},
        // A renderer without the viewer's socket cannot run.
        {{"--kestro-browser=/bin/true", "--type=Renderer"}, 1, true},
        {{"--kestro-browser=/nonexistent/chromium", "--type=renderer"}, 1, false},
        {{"--kestro-browser=" + notExecutable, "--type=gpu-process"}, 1, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {Helper()};
        argv.insert(argv.end(), c.switches.begin(), c.switches.end());
        const auto result = KestroTest::RunCommand(argv);
        EXPECT_EQ(result.status, c.status) << c.switches.back();
        std::string line;
        // The expected line joins argv with single spaces, the helper's own path first.
        for (const auto& arg : argv) {
            line += (line.empty() ? "" : " ") + arg;
        }
        EXPECT_EQ(result.output, c.printed ? "spawn cef helper: " + line + "\n" : "") << c.switches.back();
    }
}

// Runs the helper as a renderer on one end of a socket pair: a well-formed fullscreen frame
// followed by the viewer closing its end gives status 0, a malformed frame gives 1.
TEST(HelperProgram, RendererServesTheViewerSocketUntilItCloses) {
    for (const bool garbage : {false, true}) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        KestroTest::PeerProcess::Options options;
        // The child is given this end, and the switch below tells it to use descriptor 3.
        options.inheritFd = pair[1];
        KestroTest::PeerProcess helper(
            {Helper(), "--kestro-browser=/bin/true", "--type=renderer", "--kestro-ipc-fd=3"}, options);
        ::close(pair[1]);
        ASSERT_TRUE(helper.running());
        bool found = false;
        helper.WaitForLine("spawn cef helper: ", &found);
        EXPECT_TRUE(found);

        std::vector<uint8_t> bytes;
        if (garbage) {
            bytes = {0xff, 0xff, 0xff, 0xff, 1};
        } else {
            auto event = KestroPlatform::CefProcessMessage::Create("fullscreen");
            event->GetArgumentList()->SetBool(0, true);
            bytes = KestroPlatform::EncodeMessageFrame(*event);
        }
        ASSERT_EQ(::write(pair[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(pair[0]);
        EXPECT_EQ(helper.Wait(), garbage ? 1 : 0);
    }
}

TEST(HelperProcess, ApplicationsAndTheirBrowserSwitches) {
    EXPECT_EQ(ChooseApp(QOZ::CefProcessType::renderer), HelperApp::Renderer);
    EXPECT_EQ(ChooseApp(QOZ::CefProcessType::other), HelperApp::Other);
    EXPECT_EQ(ChooseApp(QOZ::CefProcessType::browser), HelperApp::None);
    EXPECT_EQ(ChooseApp(QOZ::CefProcessType::zygote), HelperApp::None);

    // Levels 0, 2 and the unknown 7 all map to info, 1 to verbose and 99 to disable.
    const std::vector<std::pair<int, std::string>> levels = {{0, "info"},     {1, "verbose"}, {2, "info"},
                                                             {3, "warning"},  {4, "error"},   {5, "fatal"},
                                                             {99, "disable"}, {7, "info"}};
    for (const auto& [level, name] : levels) {
        EXPECT_EQ(LogSeverityName(level), name) << level;
    }

    const char* plain[] = {"helper", "--type=renderer"};
    EXPECT_EQ(RendererSwitches(CefCommandLine::FromArgv(2, plain)),
              (std::vector<std::string>{"--log-severity=info", "--disable-pinch"}));
    // --no-sandbox comes first and only when --kestro-no-sandbox is given; other processes get the
    // severity switch alone.
    const char* unsandboxed[] = {"helper", "--type=renderer", "--kestro-no-sandbox"};
    EXPECT_EQ(RendererSwitches(CefCommandLine::FromArgv(3, unsandboxed)),
              (std::vector<std::string>{"--no-sandbox", "--log-severity=info", "--disable-pinch"}));
    EXPECT_EQ(OtherSwitches(), (std::vector<std::string>{"--log-severity=info"}));
}

}  // namespace
}  // namespace KestroHelper
