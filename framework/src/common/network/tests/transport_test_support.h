#pragma once

// Helpers for the transport tests: a Python peer process, a collector of
// diagnostic events, and a recorder that tests wait on.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/tests/uv_test_support.h"
#include "logger/logger.h"
#include "logger/testing/log_capture.h"
#include "network/tests/peer_process.h"
#include "utils/defines.h"

extern char** environ;

namespace TransportTest {

using KestroTest::kAwaitLimit;

using PeerTest::PeerScript;

// A peer run with Debian's python3. Its standard output is readable line by
// line; `inheritFd`, when not -1, is passed as descriptor 3 with
// NODE_CHANNEL_FD=3. Killed and reaped when destroyed.
class PythonPeer {
  public:
    PythonPeer(const std::string& script, const std::vector<std::string>& args, int inheritFd = -1) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (inheritFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, inheritFd, 3);
        }
        std::vector<std::string> argv = {"/usr/bin/python3", PeerScript(script)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> rawArgv;
        for (auto& arg : argv) {
            rawArgv.push_back(arg.data());
        }
        rawArgv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            env.emplace_back(*entry);
        }
        if (inheritFd >= 0) {
            env.emplace_back("NODE_CHANNEL_FD=3");
        }
        std::vector<char*> rawEnv;
        for (auto& entry : env) {
            rawEnv.push_back(entry.data());
        }
        rawEnv.push_back(nullptr);
        if (posix_spawn(&m_Pid, rawArgv[0], &actions, nullptr, rawArgv.data(), rawEnv.data()) != 0) {
            m_Pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        m_Out = fdopen(out[0], "r");
    }
    ~PythonPeer() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        if (m_Out != nullptr) {
            fclose(m_Out);
        }
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    bool started() const { return m_Pid > 0 && m_Out != nullptr; }
    // The next line of the peer's output without its newline; empty at end.
    std::string readLine() {
        char line[256] = {};
        if (m_Out == nullptr || std::fgets(line, sizeof(line), m_Out) == nullptr) {
            return {};
        }
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }
    // Waits for the peer to exit on its own; its exit status, or -1.
    int wait() {
        int status = 0;
        if (m_Pid <= 0 || waitpid(m_Pid, &status, 0) != m_Pid) {
            return -1;
        }
        m_Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t m_Pid = -1;
    FILE* m_Out = nullptr;
};

// Collects the named diagnostic events reported while it lives.
class EventCollector {
  public:
    EventCollector() {
        SetEventReportCallback([this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(m_Mutex);
            m_Events.emplace_back(name, payload);
        });
    }
    ~EventCollector() {
        SetEventReportCallback([](const std::string&, const nlohmann::json&) {});
    }
    std::vector<std::pair<std::string, nlohmann::json>> events() {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }

  private:
    std::mutex m_Mutex;
    std::vector<std::pair<std::string, nlohmann::json>> m_Events;
};

// Something the engine thread changes and the test thread waits on.
template <typename T>
class Awaited {
  public:
    template <typename F>
    void update(F&& change) {
        std::lock_guard lock(m_Mutex);
        change(m_Value);
        m_Changed.notify_all();
    }
    template <typename P>
    bool waitFor(P&& predicate, std::chrono::milliseconds limit = kAwaitLimit) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, limit, [&] { return predicate(m_Value); });
    }
    T get() {
        std::lock_guard lock(m_Mutex);
        return m_Value;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    T m_Value{};
};

using KestroTest::ConsoleLog;

}  // namespace TransportTest
