/*
 * Tests MetricSenderSink, which receives documents from the global sender slot and runs its send
 * function later, as jobs on an event loop it does not keep alive. ManualEventLoop lets a test
 * decide when queued jobs run. The dump file set through KestroMetricsTesting shows that each line
 * is written before its send runs.
 */
#include "metrics/metric_sender_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "errors/kestro_error_codes.h"
#include "events/manual_event_loop.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using nlohmann::json;

// Builds a version-1 document named renderer.<name>, with the name repeated in values.
json Named(const std::string& name) {
    json document;
    FillBasics(document, name, 1);
    document["values"] = {{"n", name}};
    return document;
}

class MetricSenderSinkTest : public testing::Test {
  protected:
    void SetUp() override { KestroMetricsTesting::Reset(); }
    // Clears the dump path so later tests do not append to this test's file.
    void TearDown() override {
        KestroMetricsTesting::Reset();
        KestroMetricsTesting::SetDumpFile("");
    }
    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
};

// Send only posts a job; RunPending delivers the documents in order. Each document is already a
// line in the dump file when its send runs, and the file is created with mode 0600.
TEST_F(MetricSenderSinkTest, DeliversOnTheLoopInOrderAndDumpsFirst) {
    KestroTest::TempDir dir;
    const std::string dump = dir.File("metrics.jsonl");
    KestroMetricsTesting::SetDumpFile(dump);
    std::vector<std::string> order;
    auto sink = std::make_shared<QOZ::MetricSenderSink>(loop, [&](json&& d) {
        // The line is already in the file when the send function runs.
        std::ifstream in(dump);
        std::string line;
        std::size_t lines = 0;
        while (std::getline(in, line)) ++lines;
        order.push_back(d["name"].get<std::string>() + "@" + std::to_string(lines));
        return 0;
    });
    SetMetricSender(sink);
    SendExternalMetric(Named("a"));
    SendExternalMetric(Named("b"));
    EXPECT_TRUE(order.empty());  // nothing runs before the loop does
    loop->RunPending();
    EXPECT_EQ(order, (std::vector<std::string>{"renderer.a@1", "renderer.b@2"}));

    std::ifstream in(dump);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(in, line)) names.push_back(json::parse(line)["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"renderer.a", "renderer.b"}));
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Once the only shared_ptr to the loop is gone, Send logs and returns WEAKPTR_LOCK_FAILED instead
// of queueing.
TEST_F(MetricSenderSinkTest, LoopGoneReturnsWeakPtrLockFailed) {
    QOZ::MetricSenderSink sink(loop, [](json&&) { return 0; });
    loop.reset();
    std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(sink.Send(Named("x")), WEAKPTR_LOCK_FAILED); });
    EXPECT_TRUE(KestroTest::Contains(log, "Loop unavailable"));
}

// Jobs posted before the sink is destroyed still run. With an empty send function, Send still
// returns 0 and the warning is logged once across both jobs.
TEST_F(MetricSenderSinkTest, JobsOutliveTheSinkAndEmptyFunctionWarnsOnce) {
    int sent = 0;
    {
        QOZ::MetricSenderSink sink(loop, [&](json&&) { return ++sent, 0; });
        EXPECT_EQ(sink.Send(Named("x")), 0);
    }
    loop->RunPending();
    EXPECT_EQ(sent, 1);

    QOZ::MetricSenderSink empty(loop, SendMetricsFunction{});
    EXPECT_EQ(empty.Send(Named("a")), 0);
    EXPECT_EQ(empty.Send(Named("b")), 0);
    std::string log = KestroTest::CaptureLog([&] { loop->RunPending(); });
    std::size_t first = log.find("No send function");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("No send function", first + 1), std::string::npos);
}

}  // namespace
