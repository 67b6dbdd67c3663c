/*
 * Network-free checks of the ELK set-up: the UTC day in index names, the exporter options and the
 * set-up line printed without the credential, resource attribute order, the
 * spdlog-to-OpenTelemetry severity mapping and source file names, and that no sink is built
 * without a configured host.
 */
#include "remote_log/elk_sink.h"

#include <gtest/gtest.h>

#include <spdlog/logger.h>

namespace Kestro {
namespace {

TEST(ElkSinkTest, IndexNameUsesTheUtcDate) {
    // 2026-12-16T23:59:59Z and one second later.
    const auto lastSecond = std::chrono::system_clock::from_time_t(1797465599);
    // The two instants are one second apart across a UTC midnight, so the day field changes; the
    // prefix is passed through unchanged.
    EXPECT_EQ(MakeElkIndexName("logs-renderer", lastSecond), "logs-renderer-2026.12.16");
    EXPECT_EQ(MakeElkIndexName("logstash-renderer", lastSecond + std::chrono::seconds(1)),
              "logstash-renderer-2026.12.17");
}

TEST(ElkSinkTest, ExporterOptions) {
    auto options = CreateElkExporter("collector.example", 9200, "dXNlcjpwYXNz", "idx");
    EXPECT_EQ(options.host, "collector.example");
    EXPECT_EQ(options.port, 9200);
    EXPECT_EQ(options.index, "idx");
    EXPECT_EQ(options.responseTimeout, std::chrono::seconds(30));
    // The Authorization header is the only header, with the credential appended after "Basic ".
    EXPECT_EQ(options.headers, (LogExport::Attributes{{"Authorization", "Basic dXNlcjpwYXNz"}}));
    // An empty credential still sends the header.
    EXPECT_EQ(CreateElkExporter("h", 443, "", "i").headers,
              (LogExport::Attributes{{"Authorization", "Basic "}}));

    ElkCollectorConfig config{"prod.example", "secret", "/ca.pem"};
    // Both set-up functions print a line, so stdout is captured to check it.
    testing::internal::CaptureStdout();
    auto production = initElkExporterForProduction(config);
    auto preprod = initElkExporterForPreprod(config);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(production.port, 443);
    EXPECT_EQ(production.index.rfind("logs-renderer-", 0), 0u);
    EXPECT_EQ(production.caFile, "/ca.pem");
    EXPECT_EQ(preprod.port, 9200);
    EXPECT_EQ(preprod.index.rfind("logstash-renderer-", 0), 0u);
    EXPECT_NE(out.find("Using ELK exporter for production. Index: logs-renderer-"), std::string::npos);
    EXPECT_NE(out.find("Using ELK exporter for preprod. Index: logstash-renderer-"), std::string::npos);
    // The credential from config must not appear anywhere in the printed output.
    EXPECT_EQ(out.find("secret"), std::string::npos);
}

TEST(ElkSinkTest, ResourceAttributesInOrder) {
    LogResourceInfo info;
    // The expected attributes below show which argument feeds which getter: "linux" becomes
    // os.platform, "Debian 12" os.full, "12" os.version, "desktop" os.family and "device" host.id.
    info.platform = PlatformDescription("linux", "Debian 12", "12", "x86_64", "desktop", "t", "device");
    info.serviceName = "KestroRenderer";
    info.serviceVersion = "1.2.3";
    info.userId = "user";
    info.serviceEnvironment = "prod";
    info.cloudRegion = "eu";
    info.cloudInstanceId = "vm";
    // Comparing the whole Attributes value checks both the values and their order.
    EXPECT_EQ(MakeElkResourceAttributes(info), (LogExport::Attributes{{"cloud.instance.id", "vm"},
                                                                      {"cloud.region", "eu"},
                                                                      {"host.id", "device"},
                                                                      {"os.family", "desktop"},
                                                                      {"os.full", "Debian 12"},
                                                                      {"os.platform", "linux"},
                                                                      {"os.version", "12"},
                                                                      {"service.environment", "prod"},
                                                                      {"service.name", "KestroRenderer"},
                                                                      {"service.version", "1.2.3"},
                                                                      {"user.id", "user"}}));
}

TEST(ElkSinkTest, SeveritiesAndSourceNames) {
    // Levels 0..5 map to 4*level+1; for example level 3 gives 13. Levels 6 and -1 are out of range
    // and fall back to 1.
    const std::pair<int, int> severities[] = {{0, 1},  {1, 5},  {2, 9}, {3, 13},
                                              {4, 17}, {5, 21}, {6, 1}, {-1, 1}};
    for (const auto& [level, severity] : severities) {
        EXPECT_EQ(SeverityFromSpdlogLevel(level), severity) << level;
    }
    EXPECT_EQ(SourceFileName("a/b/c.cpp"), "c.cpp");
    EXPECT_EQ(SourceFileName("c.cpp"), "c.cpp");
    EXPECT_EQ(SourceFileName(nullptr), "");
}

TEST(ElkSinkTest, WithoutACollectorTheSinkIsNotBuilt) {
    // With either host variable set, the constructor would succeed and the expected throw would
    // not happen.
    if (std::getenv("KESTRO_ELK_HOST") != nullptr || std::getenv("KESTRO_ELK_PREPROD_HOST") != nullptr) {
        GTEST_SKIP() << "a collector is configured";
    }
    EXPECT_THROW(ELKSink(LogResourceInfo{}), std::runtime_error);
    // A sink without a provider drops what it gets.
    auto sink = std::make_shared<OpenTelemetrySink<std::mutex>>();
    spdlog::logger logger("kestro-remote", sink);
    logger.info("dropped");
    logger.flush();
}

}  // namespace
}  // namespace Kestro
