#pragma once

// tests/peers/https_capture_peer.py in a scratch folder of its own: an HTTPS
// server on 127.0.0.1 with a run-time test CA that records every POST.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace KestroTest {

class HttpsCapturePeer {
  public:
    // `extraArgs` go to the script, e.g. {"--status", "500"}.
    explicit HttpsCapturePeer(const std::vector<std::string>& extraArgs = {}) {
        std::vector<std::string> argv = {kPython3, PeerScript("https_capture_peer.py"), "--folder",
                                         m_Dir.File("")};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        m_Process = std::make_unique<PeerProcess>(argv);
        bool found = false;
        const std::string port = m_Process->WaitForLine("PORT ", &found);
        if (found) {
            m_Port = std::atoi(port.c_str());
        }
    }

    // 0 when the peer did not start.
    int port() const { return m_Port; }
    // The CA a client must trust to reach the peer.
    std::string CaFile() const { return m_Dir.File("ca.pem"); }

    // The requests recorded so far, oldest first.
    std::vector<nlohmann::json> Requests() const {
        std::vector<nlohmann::json> requests;
        std::ifstream in(m_Dir.File("requests.jsonl"));
        for (std::string line; std::getline(in, line);) {
            requests.push_back(nlohmann::json::parse(line));
        }
        return requests;
    }

  private:
    TempDir m_Dir{"kestro-capture"};  // declared first: removed after the peer has ended
    std::unique_ptr<PeerProcess> m_Process;
    int m_Port = 0;
};

}  // namespace KestroTest
