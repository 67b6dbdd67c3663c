// KestroViewer as the launcher starts it: a child process with its own HOME.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace {

// Result of one viewer run. status is the exit code, or -1 when the spawn failed or the child did
// not exit normally. out and err hold its standard output and error.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Returns the whole file as a string, read in binary mode; it is empty when the file cannot be
// opened.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the viewer with HOME set to `home` (and `extraEnv`); waits for it to end.
Outcome RunViewer(const std::string& home, std::vector<std::string> args,
                  const std::vector<std::string>& extraEnv = {}) {
    // The binary under test comes from the build tree named by KESTRO_BINARY_DIR.
    const std::string binary = std::string(KESTRO_BINARY_DIR) + "/desktop/renderer/KestroViewer";
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    // posix_spawn needs both argv and the environment to be null-terminated.
    argv.push_back(nullptr);
    // The child gets a fresh environment, not the test's: only HOME, a fixed PATH, sanitizer
    // options and extraEnv. No display or SDL setting reaches it unless a test passes one. In an
    // AddressSanitizer build, abort_on_error turns a report into an abort, which RunViewer reports
    // as status -1.
    std::vector<std::string> envStorage = {"HOME=" + home, "PATH=/usr/bin:/bin",
                                           "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"};
    // The run's own sanitizer settings (suppressions among them) reach the program.
    for (const char* name : {"TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        // Only variables set in the test's own environment are passed on.
        if (const char* value = std::getenv(name)) {
            envStorage.push_back(std::string(name) + "=" + value);
        }
    }
    envStorage.insert(envStorage.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> env;
    for (auto& e : envStorage) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    // Output goes to files in the parent of home, the test's temporary folder, named after the
    // test process id. Files rather than pipes let waitpid block without the child stalling on a
    // full pipe. They also keep home free for tests that check nothing was created there.
    const std::string outPath = home + "/../stdout-" + std::to_string(::getpid());
    const std::string errPath = home + "/../stderr-" + std::to_string(::getpid());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome outcome;
    // If the spawn fails, the Outcome keeps status -1 and empty texts.
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return outcome;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS keeps only the low eight bits, so an exit code of -1 reads as 255 and 701 reads
    // as 189.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = Slurp(outPath);
    outcome.err = Slurp(errPath);
    // The capture files are removed so they never sit beside the next test's folder.
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return outcome;
}

// Each test gets its own temporary folder with an empty home inside. dir is built before SetUp
// runs, so home can be created there.
class ViewerProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        home = dir.File("home");
        std::filesystem::create_directory(home);
    }
    KestroTest::TempDir dir{"kestro-viewer"};
    std::string home;
};

// Name (with short name), help text: the table as the help lists it.
struct HelpRow {
    const char* option;
    const char* help;
};

// Runs the real binary with only --help and checks every listed option, its help text and their
// order.
TEST_F(ViewerProgram, HelpListsTheWholeTableInOrderAndTouchesNothing) {
    const std::vector<HelpRow> rows = {
        {"--ip arg", "VM IP"},
        {"--port arg", "VM Port"},
        {"--mirabole-url arg", "Mirabole URL"},
        {"--vm-uuid arg", "VM UUID"},
        {"--vm-session-id arg", "VM Session ID"},
        {"--vm-provider arg", "The VM provider (`legacy` or `openstack`, case insensitive)"},
        {"-t, --token arg", "Auth Token to use for remote VM (agent must be present)"},
        {"--usb-token arg", "USB Auth Token to use for remote VM (agent must be present)"},
        {"-a, --agent arg", "Agent to use for remote VM (token must be present)"},
        {"--secondary-token arg", "Secondary Auth Token (for other screen) to use for remote VM (agent must be present) [DEPRECATED]"},
        {"-r, --role arg", "Role for the renderer (mainscreen | extrascreen) [DEPRECATED]"},
        {"--token-permissions arg", "Permissions associated to the token"},
        {"--secondary", "enable secondary clients (require --token-permissions)"},
        {"--session-id arg", "Streaming session ID"},
        {"--user-uuid arg", "Launcher user UUID"},
        {"--device-id arg", "Launcher device ID"},
        {"--speedtest-url arg", "Speedtest URL"},
        {"--metrics-url arg", "Metrics URL"},
        {"--metrics-sender arg", "Decide what to use as a sender (defaults to Legacy, i.e VMP)"},
        {"--messaging-url arg", "Custom messaging URL for queries not based on the Mirabole URL"},
        {"--branch arg", "vm environment (deprecated)"},
        {"--vm-env arg", "vm environment"},
        {"--launcher-env arg", "launcher environment"},
        {"-b, --bitrate arg", "Video bitrate in bits/sec"},
        {"--max-framerate arg", "Max framerate in frame per second"},
        {"-o, --output-id arg", "Which remote screen do you want"},
        {"--clipboard-sync arg", "enable or disable clipboard synchronization"},
        {"--hevc", "use hevc encoding & decoding (DEPRECATED)"},
        {"-d, --dynamic", "Ask dynamic quality instead of bitrate"},
        {"--video-renderer arg", "Define which renderer implementation to use"},
        {"--video-decoder arg", "Define which decoder implementation to use"},
        {"--video-painter arg", "Define which painter implementation to use"},
        {"--video-decoding-mode arg", "Define which decoding mode to use"},
        {"--video-chroma arg", "Define which video chroma subsampling"},
        {"--video-codec arg", "Define which codec to use"},
        {"--decoding arg", "Define which decoding mode to use (DEPRECATED)"},
        {"--rendering arg", "Define which rendering mode to use (DEPRECATED)"},
        {"--audio-codec arg", "codec which will be used for audio out"},
        {"--use-mic arg", "enable/disable microphone feature"},
        {"--enable-mic", "overrides the initial microphone state configuration"},
        {"--streaming-profile arg", "streaming profile to use. Values: speed (default), reliability"},
        {"--disable-audio-jitter", "disable audio jitter"},
        {"--use-cef arg", "render overlay with cef"},
        {"--cef-use-gpu arg", "use hardware acceleration for cef"},
        {"--url arg", "url for cef"},
        {"--cef-locale arg", "set the locale that will be used in CEF"},
        {"--display-safe-mode", "use default Zelno Display"},
        {"--display-width arg", "set display width (if set, --display-height required"},
        {"--display-height arg", "set display height (if set, --display-width"},
        {"--fair-use-total arg", "fair-use monthly quota, in seconds"},
        {"--fair-use-usage arg", "fair-use consumed this month, in seconds"},
        {"--fair-use-threshold arg", "fair-use warning threshold, as a fraction (e.g. 0.85)"},
        {"--fair-use-renewal-date arg", "fair-use renewal date, ISO-8601 with timezone"},
        {"--display-rate arg", "set display rate (if set, --display-width"},
        {"--display-edid arg", "filepath to an edid to be used instead of current screen (it will always use this one during the session)"},
        {"--video-width arg", "set the video width wanted"},
        {"--video-height arg", "set the video height wanted"},
        {"--video-rate arg", "set the video rate wanted"},
        {"--server", "run in server mode (wait for outside instructions)"},
        {"--fit-to-screen arg", "start with fit to screen set at the given value (true|false)"},
        {"--disable-automatic-framerate", "disable automatic framerate adjustment"},
        {"--clear-config", "remove the config file"},
        {"--local-streamer", "connect to a local streamer"},
        {"--std-logfile arg", "name of the file containing the application's standad outputs"},
        {"--log-level arg", "set logging verbosity"},
        {"--with-elk", "activate log push with OpenTelemetry to our ELK"},
        {"--elk-log-level arg", "specify the level of logs sent to ELK. Values: trace (default), debug, info, warn, error, fatal. Ineffective without the option '--with-elk'"},
        {"--disable-sentry", "Disable sentry crash handler"},
        {"--max-startup-timeout arg", "Maximum startup timeout set by caller in seconds (0 means no timeout)"},
        {"--disable-state-timeout", "Disable timeouts which could be triggered between two renderer states"},
        {"--max-screen-count arg", "Maximum number of screens allowed to be used"},
        {"--disable-444", "Disable support of 444 video chroma"},
        {"--max-width arg", "Maximum width allowed to be used (mandatory)"},
        {"--max-height arg", "Maximum height allowed to be used (mandatory)"},
        {"--mouse-control arg", "Set mouse control mode at startup (options: user, smart, defaults to undefined)"},
        {"-h, --help", "Print help"},
    };
    // Pins the table length, so a row dropped from the expected list is noticed.
    ASSERT_EQ(rows.size(), 76u);
    const Outcome outcome = RunViewer(home, {"--help"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("\nUsage:\n  Rezovav Evovir [OPTION...] ip port\n\n"), std::string::npos);
    // The option library leaves the positional options (ip, port) out of the
    // listing; every other row appears in registration order.
    EXPECT_EQ(outcome.out.find("--ip"), std::string::npos);
    EXPECT_EQ(outcome.out.find("--port"), std::string::npos);
    // Wrapped help texts are joined back: runs of blanks become one space.
    std::string listing;
    // Collapses every run of spaces and newlines into one space and drops leading blanks. A help
    // text wrapped onto an indented second line therefore reads as one line, matching the strings
    // in rows.
    for (const char c : outcome.out) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank || (!listing.empty() && listing.back() != ' ')) {
            listing += blank ? ' ' : c;
        }
    }
    std::size_t at = 0;
    for (const auto& row : rows) {
        // ip and port are the positional options and are absent from the listing, as checked
        // above.
        if (std::string(row.option) == "--ip arg" || std::string(row.option) == "--port arg") {
            continue;
        }
        const std::string entry = std::string(row.option) + " " + row.help;
        // Searching from the end of the previous match makes order part of the check: a row found
        // only before it fails.
        const std::size_t found = listing.find(entry, at);
        ASSERT_NE(found, std::string::npos) << entry;
        at = found + entry.size();
    }
    // Help writes nothing into HOME, not even the log folder.
    EXPECT_FALSE(std::filesystem::exists(home + "/.kestro"));
}

TEST_F(ViewerProgram, UnusableCommandLineEndsWithTwo) {
    // Without --max-width and --max-height the parse refuses the line. The result is status 2,
    // that message alone on the error stream, and no settings folder.
    const Outcome outcome = RunViewer(home, {"10.0.0.1", "9000"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "max-width and max-height options are mandatory\n");
    EXPECT_FALSE(std::filesystem::exists(home + "/.kestro"));
}

TEST_F(ViewerProgram, ClearConfigDeletesTheEnvironmentsFileAndLogs) {
    const std::string folder = home + "/.kestro";
    std::filesystem::create_directory(folder);
    // A shared config exists beforehand and must survive the run.
    std::ofstream(folder + "/config") << "{}";
    // --launcher-env staging selects config-staging, so clear-config removes that file and not the
    // shared config; the deletion is logged even though the file never existed.
    const Outcome outcome = RunViewer(home, {"--clear-config", "--launcher-env", "staging"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(std::filesystem::exists(folder + "/config"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/config-staging"));
    const std::string log = Slurp(folder + "/kestro.log");
    EXPECT_NE(log.find("Using local env staging"), std::string::npos);
    EXPECT_NE(log.find("Deleting " + folder + "/config-staging"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The settings folder must be private to the user, and the log readable and writable by the
    // user only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/kestro.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ViewerProgram, UnsafeLauncherEnvironmentFallsBackToConfig) {
    const std::string folder = home + "/.kestro";
    std::filesystem::create_directory(folder);
    std::ofstream(folder + "/config") << "{}";
    // An unusable environment name is reported on standard error and the plain config is used
    // instead, so that is the file clear-config deletes. Nothing appears at home/x.
    const Outcome outcome = RunViewer(home, {"--clear-config", "--launcher-env", "../../x"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.err.find("launcher environment is not a usable file name"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder + "/config"));
    EXPECT_FALSE(std::filesystem::exists(home + "/x"));
}

// Without a display nobody would see the session: SDL's off-screen
// fall-back is refused, as is a driver that cannot start.
TEST_F(ViewerProgram, NoDisplayEndsWithMinusOne) {
    // A complete local-streamer line with a VM UUID, so only the display can stop the run.
    const std::vector<std::string> args = {"10.0.0.1", "9000", "--max-width", "1920", "--max-height", "1080",
                                           "--max-framerate", "60", "--local-streamer", "--vm-uuid", "vm-1"};
    // Runs first with no SDL_VIDEODRIVER at all, then with one SDL cannot start; RunViewer's
    // environment carries no display variable in either run.
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, std::vector<std::string>{"SDL_VIDEODRIVER=no-such-driver"}}) {
        // Clearing the settings folder makes each log hold only this run.
        std::filesystem::remove_all(home + "/.kestro");
        const Outcome outcome = RunViewer(home, args, env);
        // 255 is the low byte of an exit code of -1.
        EXPECT_EQ(outcome.status, 255) << outcome.err;
        EXPECT_NE(Slurp(home + "/.kestro/kestro.log").find("Fail to create and init window manager"),
                  std::string::npos);
    }
}

// Past the window manager the application's start-up decides: its failure
// code is the exit code, and the loop never runs.
TEST_F(ViewerProgram, ApplicationStartUpFailureIsTheExitCode) {
    struct Case {
        const char* label;
        std::vector<std::string> extraArgs;
        int status;
        const char* logLine;
    };
    // One case: no --vm-uuid, which the application's start-up rejects with code 2.
    const std::vector<Case> cases = {
        {"no VM", {}, 2, "VM UUID is empty, it should always be given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(home + "/.kestro");
        // --disable-sentry is passed, yet the log is still expected to show the crash handler
        // singleton being created.
        std::vector<std::string> args = {"10.0.0.1", "9000", "--max-width", "1920", "--max-height", "1080",
                                         "--max-framerate", "60", "--local-streamer", "--disable-sentry"};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        // The offscreen video driver and dummy audio driver let the window manager start without a
        // display, so the run reaches the application's start-up.
        const Outcome outcome = RunViewer(home, args, {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy"});
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        const std::string log = Slurp(home + "/.kestro/kestro.log");
        EXPECT_NE(log.find("Creating singleton of type N3QOZ12CrashHandlerE"), std::string::npos) << log;
        EXPECT_NE(log.find("Video driver offscreen"), std::string::npos) << log;
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        // No shortcut is registered after a failed start-up.
        EXPECT_EQ(log.find("API: add "), std::string::npos) << log;
    }
}

// A started session whose streamer never answers (nothing listens on the
// loopback control port) ends when the renderer never gets ready.
TEST_F(ViewerProgram, UnreachableStreamerEndsWhenTheRendererNeverGetsReady) {
    // Uses port 1 on the loopback address, where the test expects nothing to listen, so the
    // control channel never connects.
    const Outcome outcome = RunViewer(home,
                                      {"127.0.0.1", "1", "--max-width", "1920", "--max-height", "1080",
                                       "--max-framerate", "60", "--local-streamer", "--disable-sentry", "--vm-uuid",
                                       "vm-1"},
                                      {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy"});
    // The system keeps the low byte of the application's code 701.
    EXPECT_EQ(outcome.status, 701 & 0xFF) << outcome.err;
    const std::string log = Slurp(home + "/.kestro/kestro.log");
    // The renderer stays in ConnectingCtrlChan until its state timeout, and the exit code's name
    // is logged.
    EXPECT_NE(log.find("Renderer state timeout: ConnectingCtrlChan"), std::string::npos) << log;
    EXPECT_NE(log.find("process exit code RENDERER_CANNOT_REACH_SERVERS_IPV4"), std::string::npos) << log;
}

TEST_F(ViewerProgram, BenchIsSelectedAnywhere) {
    // --bench after --help still takes over: help is not printed and the status is 2.
    const Outcome outcome = RunViewer(home, {"--help", "--bench"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
}

}  // namespace

namespace {

// Reads the command line Linux exposes for the process, whose arguments are separated by NUL
// bytes, and turns those into spaces so substrings like --agent a1 can be searched. It returns an
// empty string once the process is gone.
std::string CommandLineOf(pid_t pid) {
    std::string text = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return text;
}

// The tokens must not stay readable in /proc/<pid>/cmdline. The child is
// held at its first standard-output line after parsing (a full pipe), so
// its command line can be read while it is alive.
TEST(ViewerProgramSecrets, TokensAreGoneFromTheCommandLine) {
    const std::string binary = std::string(KESTRO_BINARY_DIR) + "/desktop/renderer/KestroViewer";
    int out[2];
    // O_CLOEXEC keeps the read end out of the child; the dup2 below gives the child a copy of the
    // write end as its standard output.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The write end is non-blocking only while filling, so the loop below stops when the pipe is
    // full instead of hanging.
    ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    // Writes until write fails, leaving no room in the pipe for the child's first line.
    while (write(out[1], filler.data(), filler.size()) > 0) {
    }
    // The status flags belong to the shared open pipe, so switching back to blocking makes the
    // child's first write to standard output wait. That keeps the child alive with its arguments
    // already parsed.
    ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);
    // The secrets appear in both forms the scrub handles: a separate --token value and a joined
    // --usb-token= value.
    std::vector<std::string> args = {binary,          "10.0.0.1",      "9000",         "--max-width", "1920",
                                     "--max-height",  "1080",          "--max-framerate", "60",       "--agent",
                                     "a1",            "--token",       "SECRET-TOKEN-1", "--usb-token=SECRET-USB-2",
                                     "--session-id",  "s",             "--vm-provider", "legacy"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // No home folder: the log set-up prints its first line on standard output.
    std::string home = "HOME=/nonexistent/kestro-home";
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    // Only these two variables are given to the child.
    char* env[] = {home.data(), asan.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Standard error is discarded, so only standard output can block the child.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), env), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the write end, so reading reaches end of file once the child
    // exits.
    close(out[1]);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls because the child scrubs its arguments some time after starting, and until then
    // cmdline still shows the tokens. An empty read is retried, and the loop gives up after 20
    // seconds.
    do {
        seen = CommandLineOf(pid);
        if (!seen.empty() && seen.find("SECRET") == std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
    // The agent value must still be there, proving the text read was the real command line and not
    // an empty or wiped one.
    EXPECT_NE(seen.find("--agent a1"), std::string::npos) << seen;
    // Let it finish.
    char buffer[65536];
    // Draining the pipe unblocks the child's writes; read returns 0 only once every write end is
    // closed, which happens when the child exits.
    while (read(out[0], buffer, sizeof(buffer)) > 0) {
    }
    close(out[0]);
    int status = 0;
    // Reaps the child so no zombie is left behind.
    waitpid(pid, &status, 0);
}

}  // namespace
