#pragma once

// Helpers for the transport tests: a Python peer process, a collector of
// diagnostic events, and a recorder that tests wait on.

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

#include "logger/logger.h"
#include "network/tests/peer_process.h"
#include "testing/engine_fixtures.h"
#include "testing/log_capture.h"
#include "utils/defines.h"

namespace TransportTest {

using KestroTest::kAwaitLimit;

using PeerTest::PeerScript;

// A peer run with Debian's python3 (the shared PeerProcess). Its standard
// output is readable line by line; `inheritFd`, when not -1, is passed as
// descriptor 3 with NODE_CHANNEL_FD=3. Stopped and reaped when destroyed.
class PythonPeer {
  public:
    PythonPeer(const std::string& script, const std::vector<std::string>& args, int inheritFd = -1)
        : m_Process(Argv(script, args), KestroTest::PeerProcess::Options{inheritFd, {}}) {}

    bool started() const { return m_Process.running(); }
    // The next line of the peer's output without its newline; empty at end.
    std::string readLine() { return m_Process.ReadLine(); }
    // Waits for the peer to exit on its own; its exit status, or -1.
    int wait() { return m_Process.Wait(); }

  private:
    static std::vector<std::string> Argv(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {KestroTest::kPython3, PeerScript(script)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    KestroTest::PeerProcess m_Process;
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
