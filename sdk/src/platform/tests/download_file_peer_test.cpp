// DownloadFile against the shared HTTPS test peer and the test CA.

#include "platform/download_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "network/tests/peer_process.h"

namespace {

using KestroUSB::Platform::DownloadFile;
using KestroUSB::Platform::DownloadLimits;
using PeerTest::PeerProcess;
using PeerTest::ScratchDir;

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DownloadFileTest, OnlyACompleteVerifiedAnswerReplacesTheFile) {
    ScratchDir dir;
    ASSERT_FALSE(PeerTest::MakeTestCa(dir).empty());
    PeerProcess peer({"/usr/bin/python3", PeerTest::PeerScript("http_peer.py"), "--log", dir.File("log.jsonl"),
                      "--cert", dir.File("server.pem"), "--key", dir.File("server.key")});
    bool found = false;
    const std::string port = peer.WaitForLine("PORT ", &found);
    ASSERT_TRUE(found);
    const std::string base = "https://localhost:" + port;
    const std::string destination = dir.File("db.json");
    DownloadLimits limits;
    limits.caFile = dir.File("ca.pem");
    limits.maxBytes = 1000;

    struct Case {
        const char* name;
        std::string url;
        std::chrono::milliseconds timeout;
        bool result;
    };
    const Case cases[] = {
        {"404", base + "/status?code=404&body=missing", std::chrono::seconds(10), false},
        {"over the cap", base + "/big?bytes=5000", std::chrono::seconds(10), false},
        {"http", "http://localhost:" + port + "/echo", std::chrono::seconds(10), false},
        {"stalled", base + "/hang", std::chrono::milliseconds(300), false},
        {"200", base + "/echo", std::chrono::seconds(10), true},
    };
    std::ofstream(destination) << "previous";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        limits.timeout = c.timeout;
        EXPECT_EQ(DownloadFile(c.url, destination, limits), c.result);
        EXPECT_EQ(Read(destination), c.result ? "ok:GET" : "previous");
    }
    // Nothing is left beside the destination.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File(""))) {
        files += entry.path().filename().string().rfind("db.json", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);
}

TEST(DownloadFileTest, UntrustedServerIsRefused) {
    ScratchDir dir;
    ASSERT_FALSE(PeerTest::MakeTestCa(dir).empty());
    PeerProcess peer({"/usr/bin/python3", PeerTest::PeerScript("http_peer.py"), "--log", dir.File("log.jsonl"),
                      "--cert", dir.File("self_signed.pem"), "--key", dir.File("self_signed.key")});
    bool found = false;
    const std::string port = peer.WaitForLine("PORT ", &found);
    ASSERT_TRUE(found);
    DownloadLimits limits;
    limits.caFile = dir.File("ca.pem");
    EXPECT_FALSE(DownloadFile("https://localhost:" + port + "/echo", dir.File("db.json"), limits));
    EXPECT_FALSE(std::filesystem::exists(dir.File("db.json")));
}

}  // namespace
