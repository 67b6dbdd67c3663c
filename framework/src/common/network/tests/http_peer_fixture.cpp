#include "http_peer_fixture.h"
#include "testing/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace KestroTest {

namespace {
pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}
}  // namespace

HttpPeer::HttpPeer(const std::filesystem::path& logFile, const std::filesystem::path& cert,
                   const std::filesystem::path& key)
    : m_Log(logFile), m_Https(!cert.empty()) {
    std::ofstream(m_Log).close();
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {
        "/usr/bin/python3", KestroTest::SourceDir() + "/tests/peers/http_peer.py", "--log", m_Log.string()};
    if (m_Https) {
        argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
    }
    m_Pid = Spawn(argv, fds[1]);
    close(fds[1]);
    if (m_Pid < 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start the HTTP peer");
    }
    // The first line is "PORT <n>"; reading blocks until the peer listens.
    std::string line;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("HTTP peer did not start: " + line);
    m_Port = std::stoi(line.substr(5));
}

HttpPeer::~HttpPeer() {
    if (m_Pid > 0) {
        kill(m_Pid, SIGTERM);
        int status = 0;
        waitpid(m_Pid, &status, 0);
    }
}

std::string HttpPeer::url(const std::string& path) const {
    return std::string(m_Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_Port) + path;
}

std::vector<nlohmann::json> HttpPeer::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(m_Log);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::vector<nlohmann::json> HttpPeer::requestsTo(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests()) {
        if (r["path"] == path) out.push_back(r);
    }
    return out;
}

int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

Kestro::HttpCallback Outcomes::callback() {
    return [this](int32_t status, Kestro::NetworkError error, const std::string& body) {
        std::lock_guard lock(m_Mutex);
        m_Outcomes.push_back({status, error, body, std::chrono::steady_clock::now()});
        m_Cv.notify_all();
    };
}

bool Outcomes::waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_Mutex);
    return m_Cv.wait_for(lock, limit, [&] { return m_Outcomes.size() >= count; });
}

std::vector<Outcome> Outcomes::all() const {
    std::lock_guard lock(m_Mutex);
    return m_Outcomes;
}

void StateLog::record(Channel::State state) {
    std::lock_guard lock(m_Mutex);
    m_States.push_back(state);
    m_Cv.notify_all();
}

bool StateLog::waitFor(Channel::State state, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_Mutex);
    return m_Cv.wait_for(lock, limit, [&] { return !m_States.empty() && m_States.back() == state; });
}

}  // namespace KestroTest
