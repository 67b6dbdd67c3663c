// The log export against a capture server speaking HTTPS with a test CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/logger.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "remote_log/elk_sink.h"
#include "testing/https_capture_peer.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/private_system_store.h"

namespace Kestro {
namespace {

using json = nlohmann::json;

// tests/peers/https_capture_peer.py answering as an Elasticsearch bulk API.
class CapturePeer {
  public:
    // Each request is answered with this status and a fixed bulk reply whose errors field is
    // false.
    explicit CapturePeer(int status = 200)
        : m_Peer({"--status", std::to_string(status), "--reply", R"({"took":1,"errors":false,"items":[]})"}) {
    }

    // Zero means the peer did not start; every test asserts that first.
    uint16_t port() const { return static_cast<uint16_t>(m_Peer.port()); }
    std::vector<json> Requests() const { return m_Peer.Requests(); }

    // With trustTestCa false, caFile stays empty and the exporter uses the system store instead of
    // the peer's CA.
    LogExport::ExporterOptions Exporter(bool trustTestCa = true) const {
        auto options = CreateElkExporter("127.0.0.1", port(), "dXNlcjpwYXNz", "logs-renderer-test");
        if (trustTestCa) {
            options.caFile = m_Peer.CaFile();
        }
        return options;
    }

  private:
    KestroTest::HttpsCapturePeer m_Peer;
};

// The cloud and environment fields are left empty, but they still count among the eleven resource
// attributes.
LogResourceInfo Info() {
    LogResourceInfo info;
    info.platform = PlatformDescription("linux", "Debian 12", "12", "x86_64", "desktop", "t", "device");
    info.serviceName = "KestroRenderer";
    info.serviceVersion = "1.0";
    info.userId = "user-1";
    return info;
}

// Shortens the schedule to 100 ms so batches leave quickly; the queue size of 2048 and batch size
// of 512 are kept.
LogExport::BatchOptions FastBatches() {
    auto batch = ElkBatchOptions();
    batch.scheduleDelay = std::chrono::milliseconds(100);
    return batch;
}

// A bulk body is NDJSON in pairs: an action line, then a document line. Only the document line is
// parsed, and a trailing unpaired line is ignored.
std::vector<json> Documents(const std::vector<json>& requests) {
    std::vector<json> documents;
    for (const auto& request : requests) {
        std::istringstream lines(request["body"].get<std::string>());
        std::string action, document;
        while (std::getline(lines, action) && std::getline(lines, document)) {
            documents.push_back(json::parse(document));
        }
    }
    return documents;
}

TEST(LogExportPeerTest, BatchesReachTheCollectorWithTheirFields) {
    CapturePeer peer;
    ASSERT_NE(peer.port(), 0);
    {
        auto sink = std::make_shared<ELKSink>(Info(), peer.Exporter(), FastBatches());
        // The message followed by a space; the formatter then adds the line ending, which gives
        // bodies such as "hello 1 \n".
        sink->set_pattern("%^%v %$");
        spdlog::logger logger("kestro-remote", sink);
        logger.set_level(spdlog::level::trace);
        // The path is cut to its last component, so the record carries "c.cpp", line "42" and
        // function "Connect".
        logger.log(spdlog::source_loc{"a/b/c.cpp", 42, "Connect"}, spdlog::level::info, "hello {}", 1);
        logger.log(spdlog::source_loc{"x.cpp", 7, "Fail"}, spdlog::level::err, "broken");
        // Without a source location the record gets an empty file name, line "0" and an empty
        // function.
        logger.log(spdlog::level::critical, "no location");
        // 3 + 1100 = 1103 records fit in the 2048-entry queue, so none are dropped. They need at
        // least three requests of up to 512 (512+512+79).
        for (int i = 0; i < 1100; ++i) {
            logger.info("bulk {}", i);
        }
        logger.flush();
        EXPECT_EQ(sink->GetProvider()->DroppedCount(), 0u);
    }  // the provider sends what is still queued before it goes

    auto requests = peer.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request["path"], "/_bulk");
        EXPECT_EQ(request["headers"]["Authorization"], "Basic dXNlcjpwYXNz");
        EXPECT_EQ(request["headers"]["Content-Type"], "application/x-ndjson");
        // No request carries more than maxExportBatchSize documents.
        EXPECT_LE(Documents({request}).size(), 512u);
        // Every body starts with the action line naming the configured index.
        EXPECT_EQ(request["body"].get<std::string>().rfind(R"({"index":{"_index":"logs-renderer-test"}})", 0),
                  0u);
    }
    auto documents = Documents(requests);
    // Records arrive in logging order across requests, so the last document is the 1100th bulk
    // line.
    ASSERT_EQ(documents.size(), 1103u);
    EXPECT_EQ(documents[0]["body"], "hello 1 \n");
    EXPECT_EQ(documents[0]["severity_number"], 9);
    EXPECT_EQ(documents[0]["attributes"], json({{"log.origin.file.name", "c.cpp"},
                                                {"log.origin.file.line", "42"},
                                                {"log.origin.function", "Connect"}}));
    EXPECT_EQ(documents[0]["resource"]["host.id"], "device");
    EXPECT_EQ(documents[0]["resource"]["user.id"], "user-1");
    EXPECT_EQ(documents[0]["resource"].size(), 11u);
    // Level err maps to 17 and critical to 21.
    EXPECT_EQ(documents[1]["severity_number"], 17);
    EXPECT_EQ(documents[2]["severity_number"], 21);
    EXPECT_EQ(
        documents[2]["attributes"],
        json({{"log.origin.file.name", ""}, {"log.origin.file.line", "0"}, {"log.origin.function", ""}}));
    EXPECT_EQ(documents[1102]["body"], "bulk 1099 \n");
}

// The exporter falls back to the system store, which does not hold the test CA, so TLS fails
// before any request is captured and the failure shows up in the diagnostics.
TEST(LogExportPeerTest, AnUntrustedCollectorGetsNothing) {
    CapturePeer peer;
    ASSERT_NE(peer.port(), 0);
    std::vector<std::string> diagnostics;
    std::mutex mutex;
    // The handler captures locals by reference, so it is reset once the sink is gone and before
    // those locals go out of scope.
    LogExport::SetDiagnosticHandler([&](int, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        diagnostics.push_back(message);
    });
    {
        // The test CA is not in the system store.
        auto sink = std::make_shared<ELKSink>(Info(), peer.Exporter(false), FastBatches());
        spdlog::logger logger("kestro-remote", sink);
        logger.info("must not leave");
        logger.flush();
    }
    LogExport::SetDiagnosticHandler({});
    EXPECT_TRUE(peer.Requests().empty());
    ASSERT_FALSE(diagnostics.empty());
    EXPECT_NE(diagnostics[0].find("failed"), std::string::npos) << diagnostics[0];
}

// With a CA file configured, the system store is not trusted beside it.
TEST(LogExportPeerTest, AConfiguredCaFileIsTheOnlyTrust) {
    CapturePeer peer;
    ASSERT_NE(peer.port(), 0);
    // other holds an unrelated CA; store holds the peer's CA under the name of the system bundle.
    KestroTest::TempDir other;
    ASSERT_FALSE(KestroTest::MakeTestCa(other).empty());
    KestroTest::TempDir store;
    std::filesystem::copy_file(peer.Exporter().caFile, store.File("ca-certificates.crt"));

    // Logs one line in a child that sees `store` as the system store.
    const auto logOnce = [&](const std::string& caFile) {
        // Runs the logging in a child process that sees store as its system CA folder, and returns
        // the child's status.
        return KestroTest::RunWithSystemCaFolder(store.File(""), [&] {
            auto options = peer.Exporter(false);
            options.caFile = caFile;
            {
                auto sink = std::make_shared<ELKSink>(Info(), options, FastBatches());
                spdlog::logger logger("kestro-remote", sink);
                logger.info("probe");
                logger.flush();
            }
            return 0;
        });
    };
    // With an empty caFile the system store, which here holds the peer's CA, must let at least one
    // request through.
    const int status = logOnce("");
    if (status == KestroTest::kNoPrivateStore) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(status, 0);
    const size_t trustedBySystem = peer.Requests().size();
    ASSERT_GE(trustedBySystem, 1u) << "the system store should vouch for the collector";
    // With the unrelated CA configured, a system store still trusted alongside it would have let
    // another request through, so the count must stay the same.
    ASSERT_EQ(logOnce(other.File("ca.pem")), 0);
    EXPECT_EQ(peer.Requests().size(), trustedBySystem) << "the configured CA file must be the only trust";
}

TEST(LogExportPeerTest, ARefusedBatchIsCountedAsLostAndReported) {
    // Every bulk request is answered with status 500.
    CapturePeer peer(500);
    ASSERT_NE(peer.port(), 0);
    std::vector<std::string> diagnostics;
    std::mutex mutex;
    LogExport::SetDiagnosticHandler([&](int, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        diagnostics.push_back(message);
    });
    uint64_t dropped = 0;
    uint64_t exported = 0;
    {
        auto sink = std::make_shared<ELKSink>(Info(), peer.Exporter(), FastBatches());
        spdlog::logger logger("kestro-remote", sink);
        for (int i = 0; i < 3; ++i) {
            logger.error("refused {}", i);
        }
        logger.flush();
        dropped = sink->GetProvider()->DroppedCount();
        exported = sink->GetProvider()->ExportedCount();
    }
    LogExport::SetDiagnosticHandler({});
    // All three records reached the collector, yet they count as dropped because the collector
    // refused them.
    EXPECT_EQ(dropped, 3u);
    EXPECT_EQ(exported, 0u);
    ASSERT_EQ(Documents(peer.Requests()).size(), 3u);  // it did reach the collector
    ASSERT_FALSE(diagnostics.empty());
    EXPECT_NE(diagnostics[0].find("refused with status 500"), std::string::npos) << diagnostics[0];
    for (const auto& line : diagnostics) {
        // The credential must never appear in diagnostics, even on a refused request.
        EXPECT_EQ(line.find("dXNlcjpwYXNz"), std::string::npos) << line;
    }
}

TEST(LogExportPeerTest, ADeadCollectorNeverBlocksLoggingAndMemoryStaysBounded) {
    // Accepts connections into its backlog and never answers.
    int blackHole = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blackHole, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(blackHole, 16), 0);
    socklen_t length = sizeof(address);
    ::getsockname(blackHole, reinterpret_cast<sockaddr*>(&address), &length);

    auto exporter = CreateElkExporter("127.0.0.1", ntohs(address.sin_port), "secret-credential", "idx");
    // One-second timeouts keep each stalled export attempt short.
    exporter.responseTimeout = std::chrono::seconds(1);
    exporter.connectTimeout = std::chrono::seconds(1);
    // Debug output is turned on so the printed request line can be checked, and checked for the
    // absence of the credential.
    exporter.consoleDebug = true;
    testing::internal::CaptureStdout();
    {
        auto sink = std::make_shared<ELKSink>(Info(), exporter, FastBatches());
        spdlog::logger logger("kestro-remote", sink);
        // Logging 20000 lines must return promptly while every export attempt hangs.
        for (int i = 0; i < 20000; ++i) {
            logger.info("message {}", i);
        }
        auto* provider = sink->GetProvider();
        EXPECT_LE(provider->QueuedCount(), 2048u);
        // The queue holds at most 2048 and the export thread may have taken one batch of 512, so
        // at least 20000 - 2048 - 512 = 17440 records are dropped.
        EXPECT_GE(provider->DroppedCount(), 20000u - 2048u - 512u);
        EXPECT_EQ(provider->ExportedCount(), 0u);
    }
    std::string out = testing::internal::GetCapturedStdout();
    ::close(blackHole);
    EXPECT_NE(out.find("logexport: POST https://127.0.0.1:"), std::string::npos);
    EXPECT_EQ(out.find("secret-credential"), std::string::npos);
}

}  // namespace
}  // namespace Kestro
