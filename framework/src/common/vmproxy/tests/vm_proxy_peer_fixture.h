/*
 * Starts a Python peer script as a child process, with a new scratch directory holding a test CA,
 * and reads the three port numbers the peer prints at startup. Tests then talk to it in three
 * ways: they send JSON commands on its input, wait for lines it prints, and read back the requests
 * it logged as JSON lines. Recorder collects strings from any thread under one mutex. It lets the
 * test thread block on a condition variable until a check over everything collected so far holds
 * or a time limit runs out.
 */
#pragma once

// The stand-in VM proxy of tests/peers/vm_proxy_peer.py on the run-time test
// CA, and a recorder of what a channel reports on its worker thread.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/tests/peer_process.h"

namespace VmProxyTest {

using namespace std::chrono_literals;

class VmProxyPeer {
  public:
    // `scenario`: the peer's scenario object (may be null).
    explicit VmProxyPeer(const nlohmann::json& scenario = nullptr, const std::string& certStem = "server") {
        // The CA has to exist before the peer starts, because its argument list names certificate
        // and key files inside this directory.
        PeerTest::MakeTestCa(m_Dir);
        std::vector<std::string> argv = {"/usr/bin/python3", PeerTest::PeerScript("vm_proxy_peer.py"),
                                         "--cert", m_Dir.File(certStem + ".pem"), "--key",
                                         m_Dir.File(certStem + ".key"), "--other-cert", m_Dir.File("server.pem"),
                                         "--other-key", m_Dir.File("server.key"), "--log", m_Dir.File("log.jsonl")};
        if (!scenario.is_null()) {
            // The temporary stream is closed at the end of this statement, so the scenario file is
            // complete before the process is launched.
            std::ofstream(m_Dir.File("scenario.json")) << scenario.dump();
            argv.push_back("--scenario");
            argv.push_back(m_Dir.File("scenario.json"));
        }
        m_Process = std::make_unique<PeerTest::PeerProcess>(argv);
        // The startup lines are awaited in this order; std::atoi gives 0 when the returned text
        // does not begin with digits.
        m_Plain = std::atoi(m_Process->WaitForLine("PLAIN ").c_str());
        m_Other = std::atoi(m_Process->WaitForLine("OTHER ").c_str());
        m_Port = std::atoi(m_Process->WaitForLine("PORT ").c_str());
    }

    int port() const { return m_Port; }
    int plainPort() const { return m_Plain; }
    int otherPort() const { return m_Other; }
    std::string url(const std::string& path = "") const {
        // The path is appended as given, so it should start with "/", as in url("/version").
        return "https://127.0.0.1:" + std::to_string(m_Port) + path;
    }
    std::string caFile() const { return m_Dir.File("ca.pem"); }
    std::string file(const std::string& name) const { return m_Dir.File(name); }

    // Sends one command and waits until the peer carried it out.
    bool command(const nlohmann::json& command) {
        m_Process->Write(command.dump() + "\n");
        // The n-th command is acknowledged by "DONE n", so the first command waits for "DONE 1".
        // The counter moves on whether or not that line arrives.
        return found("DONE " + std::to_string(++m_Commands));
    }
    // Waits for a line the peer prints ("STREAM 2 open").
    bool found(const std::string& line) {
        bool ok = false;
        // The result comes from the flag WaitForLine fills in, not from the text it returns.
        m_Process->WaitForLine(line, &ok);
        return ok;
    }

    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> all;
        // The whole log is read again on every call, so the result holds every request logged so
        // far. Empty lines are skipped, and a malformed line makes parse throw.
        std::ifstream in(m_Dir.File("log.jsonl"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) all.push_back(nlohmann::json::parse(line));
        }
        return all;
    }
    std::vector<nlohmann::json> requestsTo(const std::string& method, const std::string& path) const {
        std::vector<nlohmann::json> out;
        for (auto& r : requests()) {
            // Method and path must match exactly, for example "GET" and "/status".
            if (r["method"] == method && r["path"] == path) out.push_back(r);
        }
        return out;
    }
    static std::string header(const nlohmann::json& request, const std::string& name) {
        // Each header is a [name, value] pair. Both names are lowercased before comparing, so
        // "content-type" finds "Content-Type". The first match wins, and an empty string means no
        // such header.
        for (const auto& h : request["headers"]) {
            std::string key = h[0];
            std::string lower = key;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string want = name;
            for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == want) return h[1];
        }
        return {};
    }

  private:
    PeerTest::ScratchDir m_Dir;
    std::unique_ptr<PeerTest::PeerProcess> m_Process;
    int m_Port = 0;
    int m_Plain = 0;
    int m_Other = 0;
    int m_Commands = 0;
};

// Lines recorded from any thread, awaited by the test.
class Recorder {
  public:
    void add(std::string line) {
        std::lock_guard lock(m_Mutex);
        m_Lines.push_back(std::move(line));
        // Wakes every waiter so each one checks its own condition again.
        m_Cv.notify_all();
    }
    bool waitFor(const std::string& line, std::chrono::milliseconds limit = 15s) {
        return waitUntil([&](const std::vector<std::string>& lines) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        }, limit);
    }
    bool waitCount(std::size_t count, std::chrono::milliseconds limit = 15s) {
        return waitUntil([&](const std::vector<std::string>& lines) { return lines.size() >= count; }, limit);
    }
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(m_Mutex);
        // The condition is checked again after each wake-up, and wait_for returns its final value,
        // so false means the limit passed first. The check runs while holding the non-recursive
        // mutex, so it must not call add, lines or count.
        return m_Cv.wait_for(lock, limit, [&] { return done(m_Lines); });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_Mutex);
        // Returns a copy so the caller can read it without holding the lock.
        return m_Lines;
    }
    std::size_t count(const std::string& line) {
        std::lock_guard lock(m_Mutex);
        // Counts exact matches only.
        return static_cast<std::size_t>(std::count(m_Lines.begin(), m_Lines.end(), line));
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<std::string> m_Lines;
};

}  // namespace VmProxyTest
