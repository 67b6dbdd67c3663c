#pragma once

// Test helpers shared by the HTTP channel tests: the Python HTTP(S) peer, the
// run-time test CA of tests/peers/tls_test_ca.py, and an engine hosting a
// channel.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "network/http_message.h"
#include "testing/await_limit.h"
#include "testing/private_system_store.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace KestroTest {

// tests/peers/http_peer.py on 127.0.0.1, HTTPS when given a certificate.
class HttpPeer {
  public:
    explicit HttpPeer(const std::filesystem::path& logFile, const std::filesystem::path& cert = {},
                      const std::filesystem::path& key = {});
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return m_Port; }
    std::string url(const std::string& path) const;
    // Every request the peer has seen so far, in order.
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> requestsTo(const std::string& path) const;

  private:
    std::filesystem::path m_Log;
    bool m_Https;
    pid_t m_Pid = -1;
    int m_Port = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int ClosedPort();

// Collects the outcomes of requests and waits for them.
struct Outcome {
    int32_t status = -1;
    Kestro::NetworkError error = Kestro::NetworkError::None;
    std::string body;
    std::chrono::steady_clock::time_point at;
};

class Outcomes {
  public:
    Kestro::HttpCallback callback();
    // Waits (bounded) until `count` callbacks have arrived.
    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::vector<Outcome> all() const;

  private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<Outcome> m_Outcomes;
};

// Records the composite states a channel reports and waits for one.
class StateLog {
  public:
    void record(Channel::State state);
    bool waitFor(Channel::State state, std::chrono::milliseconds limit = KestroTest::kAwaitLimit);

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<Channel::State> m_States;
};

}  // namespace KestroTest
