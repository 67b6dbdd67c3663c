// KestroUSB as a program: started with its home and log folder in a scratch
// folder, driven over its control port, stopped with signals.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "network/tests/peer_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using PeerTest::PeerProcess;
using PeerTest::ScratchDir;

// Empty when the file cannot be read.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the program: standard output through a pipe (its console log),
// standard error into a file.
class Daemon {
  public:
    Daemon(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& logPath) {
        m_Stderr = dir.File("stderr.txt");
        // The child gets only this environment: HOME and the log folder inside the scratch folder,
        // plus leak detection for ASan builds.
        std::vector<std::string> env = {"HOME=" + dir.File("home"), "KESTRO_LOG_PATH=" + logPath,
                                        "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=1"};
        fs::create_directories(dir.File("home"));
        int out[2];
        // Both ends are close-on-exec; dup2 onto fd 1 clears the flag for the child's standard
        // output only, so the child holds no other copy of the pipe.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Standard error goes to a truncated file that the child opens.
        posix_spawn_file_actions_addopen(&actions, 2, m_Stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv = {KESTROUSB_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> rawArgs;
        for (auto& arg : argv) {
            rawArgs.push_back(arg.data());
        }
        rawArgs.push_back(nullptr);
        std::vector<char*> rawEnv;
        for (auto& entry : env) {
            rawEnv.push_back(entry.data());
        }
        rawEnv.push_back(nullptr);
        if (posix_spawn(&m_Pid, rawArgs[0], &actions, nullptr, rawArgs.data(), rawEnv.data()) != 0) {
            m_Pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end, so read returns 0 once the child's output closes.
        close(out[1]);
        m_Stdout = out[0];
    }
    // A daemon still running (Wait not reaped) is killed and reaped.
    ~Daemon() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        close(m_Stdout);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Waits until standard output holds `text`; the output from there on.
    std::string WaitFor(const std::string& text) {
        // Gives up after 20 s or at end of output with an empty string; otherwise it returns
        // everything from the first match to the end of what has been read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            if (const std::size_t at = m_Output.find(text, m_Searched); at != std::string::npos) {
                return m_Output.substr(at);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{m_Stdout, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char buffer[4096];
            const ssize_t count = read(m_Stdout, buffer, sizeof(buffer));
            if (count <= 0) {
                return {};
            }
            m_Output.append(buffer, static_cast<std::size_t>(count));
        }
    }
    std::uint16_t WaitForPort() {
        // stoi reads the leading digits after the prefix, for example "60003\n..." gives 60003; 0
        // when the line never appears.
        const std::string line = WaitFor("Channel started with address: 127.0.0.1:");
        if (line.empty()) {
            return 0;
        }
        return static_cast<std::uint16_t>(std::stoi(line.substr(std::string("Channel started with address: 127.0.0.1:").size())));
    }
    void Signal(int number) { kill(m_Pid, number); }
    pid_t Pid() const { return m_Pid; }
    // Exit status, or -1 when it did not exit within 20 s (or died of a signal).
    int Wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool open = true;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Once its output is closed the program is exiting: wait for it.
            const pid_t done = waitpid(m_Pid, &status, open ? WNOHANG : 0);
            if (done == m_Pid) {
                m_Pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Drain the output so a chatty daemon never blocks on its pipe.
            pollfd fd{m_Stdout, POLLIN, 0};
            if (open && poll(&fd, 1, 50) > 0) {
                char buffer[4096];
                const ssize_t count = read(m_Stdout, buffer, sizeof(buffer));
                if (count > 0) {
                    m_Output.append(buffer, static_cast<std::size_t>(count));
                } else {
                    // End of output or a read error: stop reading and wait for the exit.
                    open = false;
                }
            }
        }
        return -1;
    }
    std::string Stderr() const { return ReadFile(m_Stderr); }
    const std::string& Output() const { return m_Output; }

  private:
    pid_t m_Pid = -1;
    int m_Stdout = -1;
    std::string m_Stderr;
    std::string m_Output;
    std::size_t m_Searched = 0;
};

class KestroUsbProgramTest : public ::testing::Test {
  protected:
    std::string LogPath() const { return m_Dir.File("logs"); }
    ScratchDir m_Dir;
};

TEST_F(KestroUsbProgramTest, VersionHelpAndBadOption) {
    {
        Daemon version(m_Dir, {"--version"}, LogPath());
        EXPECT_EQ(version.WaitFor("4.6.2"), "4.6.2\n");
        EXPECT_EQ(version.Wait(), 0);
    }
    {
        Daemon help(m_Dir, {"-h", "--version"}, LogPath());
        EXPECT_EQ(help.Wait(), 0);
        // Help goes to standard error, so standard output stays empty.
        EXPECT_EQ(help.Output(), "");
        EXPECT_NE(help.Stderr().find("This is the native USB-over-IP deamon"), std::string::npos);
    }
    {
        Daemon bad(m_Dir, {"--nope"}, LogPath());
        EXPECT_EQ(bad.Wait(), 1);
        EXPECT_EQ(bad.Stderr().rfind("error parsing options: ", 0), 0u);
    }
    EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(KestroUsbProgramTest, WebsocketSessionSighupAndSigterm) {
    // WebSocket server, device filter and debug logs.
    Daemon daemon(m_Dir, {"-w", "-f", "-v"}, LogPath());
    const std::uint16_t port = daemon.WaitForPort();
    ASSERT_NE(port, 0);
    ASSERT_FALSE(daemon.WaitFor("KestroUSB is ready").empty());
    PeerProcess client({"/usr/bin/python3", PeerTest::PeerScript("websocket_peer.py"), "client", "--port",
                        std::to_string(port)});
    bool found = false;
    // On connect, the server first sends the command list and version.
    EXPECT_EQ(client.WaitForLine("text ", &found),
              R"({"available-cmd":["list","forward","unforward","connect","disconnect","clear-saved-devices"],"version":"4.6.2"})");
    struct Case {
        std::string request;
        std::string reply;
    };
    // Each request with its exact reply; the connect reply leaves out the token.
    const Case cases[] = {
        {R"({"cmd":"list"})", R"({"cmd":"list","success":true})"},
        {R"({"cmd":"forward","usb":{"bus":1}})", R"({"cmd":"forward","err":"bus or addres invalid","success":false})"},
        {R"({"cmd":"forward"})", R"({"cmd":"forward","err":"[json.exception.out_of_range.403] key 'usb' not found","success":false})"},
        {R"({"cmd":"connect","ip":"10.0.0.1","port":27000,"token":"do-not-log-this-token"})", R"({"cmd":"connect","ip":"10.0.0.1","port":27000,"success":true})"},
    };
    for (const Case& c : cases) {
        client.Write("send " + c.request + "\n");
        client.WaitForLine("text " + c.reply, &found);
        EXPECT_TRUE(found) << c.request;
    }
    // SIGHUP is only logged; the daemon still answers the next request.
    daemon.Signal(SIGHUP);
    EXPECT_FALSE(daemon.WaitFor("Got signal 1 reloading configuration... (not implemented)").empty());
    client.Write("send {\"cmd\":\"disconnect\"}\n");
    // The device manager is connecting (the address does not answer): the
    // disconnection is accepted.
    client.WaitForLine(R"(text {"cmd":"disconnect","success":true})", &found);
    EXPECT_TRUE(found);
    // SIGTERM gives exit 0. The log must hold the quit line and Destroy's line and never the
    // token, ASan must report no leak, and the log folder must be owner-only.
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    const std::string log = ReadFile(LogPath() + "/kestrousb.log");
    EXPECT_NE(log.find("Got signal 15 quitting..."), std::string::npos);
    EXPECT_NE(log.find("KestroUSB is now stopped :("), std::string::npos);
    EXPECT_EQ(log.find("do-not-log-this-token"), std::string::npos);
    EXPECT_EQ(daemon.Stderr().find("LeakSanitizer"), std::string::npos) << daemon.Stderr();
    EXPECT_EQ(fs::status(LogPath()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A client that resets its connection while an answer is queued must not end
// the daemon: a write to such a socket raises SIGPIPE, which the daemon ignores
// (the write then fails with EPIPE and the client is dropped).
TEST_F(KestroUsbProgramTest, BrokenPipesDoNotEndTheDaemon) {
    Daemon daemon(m_Dir, {}, LogPath());
    ASSERT_NE(daemon.WaitForPort(), 0);
    // SigIgn is a hex mask; at + 7 skips "SigIgn:", stoull skips the whitespace. Signal n is bit n
    // - 1, so SIGPIPE (13) is bit 12.
    const std::string status = ReadFile("/proc/" + std::to_string(daemon.Pid()) + "/status");
    const std::size_t at = status.find("SigIgn:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.substr(at, 30);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
}

TEST_F(KestroUsbProgramTest, TakenPortsMoveTheServerOn) {
    std::vector<int> held;
    // Holds 60000 to 60002 so the server, which starts from the default base port 60000, has to
    // move on to 60003.
    for (int port = 60000; port <= 60002; ++port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int reuse = 1;
        // Lets the bind succeed despite connections from an earlier run still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A port another process holds (these lie in the ephemeral range,
        // so an outgoing connection may have it) is just as taken.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ASSERT_EQ(errno, EADDRINUSE) << port;
            close(fd);
            continue;
        }
        listen(fd, 1);
        held.push_back(fd);
    }
    Daemon daemon(m_Dir, {}, LogPath());
    EXPECT_EQ(daemon.WaitForPort(), 60003);
    // SIGINT stops the daemon with exit 0 as well.
    daemon.Signal(SIGINT);
    EXPECT_EQ(daemon.Wait(), 0);
    for (const int fd : held) {
        close(fd);
    }
}

TEST_F(KestroUsbProgramTest, DatedLogsArePrunedToTen) {
    fs::create_directories(LogPath());
    // Twelve dated logs for January 1 to 12. The run renames the previous kestrousb.log with
    // last_run_date to the February 1 name, making 13 dated files; pruning to 10 removes the three
    // oldest, so the first sorted name is January 4.
    for (int day = 1; day <= 12; ++day) {
        char name[64];
        std::snprintf(name, sizeof(name), "/kestrousb-2024-01-%02dT10-00-00+0000.log", day);
        std::ofstream(LogPath() + name) << "old";
    }
    // Does not match the "kestrousb-2024-" prefix, so it is neither counted nor pruned.
    std::ofstream(LogPath() + "/kestrousb-20240101.log") << "not dated";
    std::ofstream(LogPath() + "/kestrousb.log") << "previous run";
    std::ofstream(LogPath() + "/kestrousb.conf") << R"({"meta":{"last_run_date":"2024-02-01T09-00-00+0000"}})";
    Daemon daemon(m_Dir, {}, LogPath());
    ASSERT_NE(daemon.WaitForPort(), 0);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    std::vector<std::string> dated;
    for (const auto& entry : fs::directory_iterator(LogPath())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("kestrousb-2024-", 0) == 0) {
            dated.push_back(name);
        }
    }
    std::sort(dated.begin(), dated.end());
    ASSERT_EQ(dated.size(), 10u);
    EXPECT_EQ(dated.front(), "kestrousb-2024-01-04T10-00-00+0000.log");
    EXPECT_EQ(ReadFile(LogPath() + "/kestrousb-2024-02-01T09-00-00+0000.log"), "previous run");
    EXPECT_TRUE(fs::exists(LogPath() + "/kestrousb-20240101.log"));
}

TEST_F(KestroUsbProgramTest, StopDuringStartUp) {
    Daemon daemon(m_Dir, {"-w"}, LogPath());
    // SIGTERM right after start, possibly before Init makes the manager: the stop is remembered,
    // Run ends with exit 0 and logs no start timeout.
    ASSERT_FALSE(daemon.WaitFor("Service Started").empty());
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_EQ(daemon.Output().find("Timeout ("), std::string::npos);
}

}  // namespace
