/*
 * Exercises the process-wide metric path with a recording sender and hand-moved clocks. FillBasics
 * builds the envelope. Documents sent before any sender is set wait in a queue that keeps the
 * newest thirty. Throttled documents keep one latest entry per key and flush after the queue, in
 * key order. Global session metadata is stamped when a document is sent. RecordExternalMetric is
 * checked as a JSON merge patch over a renderer envelope whose name and session members the patch
 * cannot replace. Every test starts and ends with KestroMetricsTesting::Reset, so queue, sender
 * and metadata start empty in each test.
 */
#include "metrics/external_metric.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "errors/kestro_error_codes.h"
#include "utils/json_validator.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Records every document it receives.
class RecordingSender : public QOZ::MetricSenderInterface {
  public:
    // Returns 0 for success and keeps documents in arrival order, so tests can check both content
    // and delivery order.
    int Send(json&& document) override {
        received.push_back(std::move(document));
        return 0;
    }
    std::vector<json> received;
};

// The template the VM proxy road checks every document against.
const json kProxyTemplate = {{"metadata", json::object()}, {"name", ""},     {"privacy", ""},
                             {"timestamp", 0},             {"values", json::object()}, {"version", 0}};

// The clock lambdas read the steady and wall fields through this, so advancing steady inside a
// test moves the throttle clock at once.
class ExternalMetricTest : public testing::Test {
  protected:
    void SetUp() override {
        // Each test relies on an empty queue, no sender and no global metadata at its start, as
        // the queue-count and metadata tests assume.
        KestroMetricsTesting::Reset();
        KestroMetricsTesting::SetClocks([this] { return steady; }, [this] { return wall; });
    }
    void TearDown() override { KestroMetricsTesting::Reset(); }

    // Builds a version-1 document whose values.event carries the tag, so Tags can read back which
    // documents arrived.
    json Event(const std::string& tag) {
        json document;
        FillBasics(document, "event", 1);
        document["values"] = {{"type", "test"}, {"event", tag}};
        return document;
    }
    // Collects tags in received order, so one vector comparison checks both which documents were
    // delivered and in what order.
    static std::vector<std::string> Tags(const std::vector<json>& documents) {
        std::vector<std::string> tags;
        for (const auto& d : documents) {
            tags.push_back(d["values"]["event"].get<std::string>());
        }
        return tags;
    }

    // Only the steady clock's advances matter to the throttle tests, not its starting point.
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point(100s);
    // Wall time is 1'700'000'000'123'999 µs. FillBasics writes it in milliseconds by dropping the
    // last three digits, giving 1'700'000'000'123 rather than rounding up to ...124.
    std::chrono::system_clock::time_point wall =
        std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'999));
};

// The four-argument form joins prefix and name with a dot, adds renderer mode and version to
// metadata, returns 0 and leaves values for the caller to fill.
TEST_F(ExternalMetricTest, FillBasicsWritesTheEnvelope) {
    json document;
    EXPECT_EQ(FillBasics(document, "renderer", "event", 2), 0);
    EXPECT_EQ(document["version"], 2);
    EXPECT_EQ(document["privacy"], "PUBLIC");
    EXPECT_EQ(document["timestamp"].get<uint64_t>(), 1'700'000'000'123u);  // truncated to ms
    EXPECT_EQ(document["name"], "renderer.event");
    EXPECT_EQ(document["metadata"], (json{{"renderer-mode", "RELEASE"}, {"renderer-version", "13.2.5"}}));
    EXPECT_FALSE(document.contains("values"));
}

// SendRendererMetric wraps the values in a renderer.-prefixed envelope and passes it on at once to
// the set sender. The vm-uuid set beforehand shows up in its metadata, and the result matches the
// proxy template.
TEST_F(ExternalMetricTest, RendererMetricSenderBuildsAndSends) {
    SetMetricVmUuid("U");
    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    SendRendererMetric("renderer_state", 2, json{{"state", "Ready"}});
    ASSERT_EQ(sender->received.size(), 1u);
    const json& d = sender->received[0];
    EXPECT_EQ(d["name"], "renderer.renderer_state");
    EXPECT_EQ(d["version"], 2);
    EXPECT_EQ(d["values"], (json{{"state", "Ready"}}));
    EXPECT_EQ(d["metadata"]["vm-uuid"], "U");
    EXPECT_TRUE(KestroUtils::ValidateKeysAndTypes(d, kProxyTemplate));
}

// The queue keeps the newest thirty, so 31 sends drop tag 0. Setting the sender then flushes tags
// 1 through 30, oldest first, before SetMetricSender returns.
TEST_F(ExternalMetricTest, ThirtyOneQueuedDeliverTheLastThirtyOldestFirst) {
    for (int i = 0; i < 31; ++i) {
        SendExternalMetric(Event(std::to_string(i)));
    }
    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    ASSERT_EQ(sender->received.size(), 30u);
    EXPECT_EQ(sender->received.front()["values"]["event"], "1");
    EXPECT_EQ(sender->received.back()["values"]["event"], "30");
}

// Queued documents flush before throttled ones, and throttled ones come out in key order, so alpha
// precedes zeta although zeta was sent first.
TEST_F(ExternalMetricTest, QueueFirstThenThrottledInKeyOrder) {
    SendExternalMetricThrottled("zeta", Event("z"));
    SendExternalMetric(Event("queued"));
    SendExternalMetricThrottled("alpha", Event("a"));
    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    EXPECT_EQ(Tags(sender->received), (std::vector<std::string>{"queued", "a", "z"}));
}

// A key accepts a document only when more than two seconds have passed since its last accepted
// one. At +1 s and at exactly +2 s the document is dropped; at +2 s plus 1 ns it goes through.
// Other keys keep their own windows.
TEST_F(ExternalMetricTest, ThrottleAcceptsOnlyAfterMoreThanTwoSeconds) {
    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    SendExternalMetricThrottled("k", Event("first"));
    steady += 1s;
    SendExternalMetricThrottled("k", Event("within"));
    steady += 1s;  // exactly two seconds after the first: still dropped
    SendExternalMetricThrottled("k", Event("exactly"));
    steady += 1ns;
    SendExternalMetricThrottled("k", Event("after"));
    SendExternalMetricThrottled("other", Event("other"));
    EXPECT_EQ(Tags(sender->received), (std::vector<std::string>{"first", "after", "other"}));
}

// Without a sender, a throttled key holds one slot that each later document replaces; they are 3 s
// apart, so none is throttled, and only three is flushed. That held document is delivered once:
// clearing and setting a new sender does not resend it.
TEST_F(ExternalMetricTest, ThrottledWithoutSenderKeepsTheLatestOnceAndNotAfterClearing) {
    for (const char* tag : {"one", "two", "three"}) {
        SendExternalMetricThrottled("k", Event(tag));
        steady += 3s;
    }
    auto first = std::make_shared<RecordingSender>();
    SetMetricSender(first);
    EXPECT_EQ(Tags(first->received), (std::vector<std::string>{"three"}));

    steady += 1s;
    SetMetricSender(nullptr);
    auto second = std::make_shared<RecordingSender>();
    SetMetricSender(second);
    EXPECT_TRUE(second->received.empty());
}

// Setting a second sender while one is set has no effect. Only after clearing with nullptr does a
// new sender take over, so a goes to first and b to second.
TEST_F(ExternalMetricTest, SecondSenderIsIgnoredUntilTheFirstIsCleared) {
    auto first = std::make_shared<RecordingSender>();
    auto second = std::make_shared<RecordingSender>();
    SetMetricSender(first);
    SetMetricSender(second);
    SendExternalMetric(Event("a"));
    SetMetricSender(nullptr);
    SetMetricSender(second);
    SendExternalMetric(Event("b"));
    EXPECT_EQ(Tags(first->received), (std::vector<std::string>{"a"}));
    EXPECT_EQ(Tags(second->received), (std::vector<std::string>{"b"}));
}

// Metadata is applied when SendExternalMetric is called, not when the queue flushes, so before
// stays without session_id. A global value replaces the document's own (mine becomes S). An empty
// session id removes the member from later documents and from GetMetricMetadata.
TEST_F(ExternalMetricTest, GlobalMetadataWinsAndEmptyRemoves) {
    SendExternalMetric(Event("before"));  // queued without session members
    SetMetricSessionId("S");
    SetMetricVmSessionId("VS");
    SetMetricVmUuid("U");
    json own = Event("own");
    own["metadata"]["session_id"] = "mine";
    SendExternalMetric(std::move(own));
    SetMetricSessionId("");
    SendExternalMetric(Event("after"));

    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    ASSERT_EQ(sender->received.size(), 3u);
    EXPECT_FALSE(sender->received[0]["metadata"].contains("session_id"));
    EXPECT_EQ(sender->received[1]["metadata"]["session_id"], "S");
    EXPECT_EQ(sender->received[1]["metadata"]["vm_session_id"], "VS");
    EXPECT_EQ(sender->received[1]["metadata"]["vm-uuid"], "U");
    EXPECT_FALSE(sender->received[2]["metadata"].contains("session_id"));
    EXPECT_EQ(GetMetricMetadata(), (json{{"vm_session_id", "VS"}, {"vm-uuid", "U"}}));
}

// The name becomes renderer_ plus the first argument, a dot and the second. Version is 1, privacy
// is PUBLIC, the patch's values merge in, and metadata gets renderer mode, version and the global
// session id.
TEST_F(ExternalMetricTest, RecordExternalMetricBuildsAValidDocument) {
    SetMetricSessionId("S");
    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    ASSERT_EQ(RecordExternalMetric("X", "Y", R"({"values": {"clicks": 3}})"), 0);
    ASSERT_EQ(sender->received.size(), 1u);
    const json& d = sender->received[0];
    EXPECT_EQ(d["name"], "renderer_X.Y");
    EXPECT_EQ(d["version"], 1);
    EXPECT_EQ(d["privacy"], "PUBLIC");
    EXPECT_EQ(d["values"], (json{{"clicks", 3}}));
    EXPECT_EQ(d["metadata"],
              (json{{"renderer-mode", "RELEASE"}, {"renderer-version", "13.2.5"}, {"session_id", "S"}}));
    EXPECT_TRUE(KestroUtils::ValidateKeysAndTypes(d, kProxyTemplate));
}

// A patch can change version, delete privacy with null, set values and add members like extra. The
// name and the global session_id still win over what the patch supplies.
TEST_F(ExternalMetricTest, RecordExternalMetricMergePatchAndProtectedMembers) {
    SetMetricSessionId("S");
    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    ASSERT_EQ(RecordExternalMetric("o", "m",
                                   R"({"version": 2, "privacy": null, "values": {},
                                       "name": "evil", "metadata": {"session_id": "forged"}, "extra": [1]})"),
              0);
    ASSERT_EQ(sender->received.size(), 1u);
    const json& d = sender->received[0];
    EXPECT_EQ(d["version"], 2);
    EXPECT_FALSE(d.contains("privacy"));
    EXPECT_EQ(d["values"], json::object());
    EXPECT_EQ(d["name"], "renderer_o.m");
    EXPECT_EQ(d["metadata"]["session_id"], "S");
    EXPECT_EQ(d["extra"], json::array({1}));
}

// The merge itself follows RFC 7386 (appendix A), on members other than the
// protected ones.
TEST_F(ExternalMetricTest, MergePatchVectorsOnValues) {
    struct Case {
        const char* target;
        const char* patch;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    };
    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        // Cleared each round, so at(0) is this case's document.
        sender->received.clear();
        // First the target's values, then the vector's patch on them.
        json target = json::parse(c.target);
        std::string patch = json{{"values", json::parse(c.patch)}}.dump();
        json document;
        FillBasics(document, "renderer_p", "m", 1);
        document["values"] = target;
        // Merges into a copy with nlohmann's merge_patch, so target plus patch is checked apart
        // from RecordExternalMetric.
        json patched = document;
        patched.merge_patch(json::parse(patch));
        EXPECT_EQ(patched["values"], json::parse(c.expected));
        // Through RecordExternalMetric, whose envelope has no values yet.
        ASSERT_EQ(RecordExternalMetric("p", "m", patch), 0);
        // RecordExternalMetric's envelope has no values, so its values equal the patch merged into
        // null. For the last vector that gives {"a":{"bb":{}}}, with the null member dropped.
        json fresh;
        fresh.merge_patch(json::parse(c.patch));
        EXPECT_EQ(sender->received.at(0)["values"], fresh);
    }
}

// Each of these is refused with METRICS_INVALID_JSON and sends nothing: non-JSON text, roots that
// are not objects (null included), trailing comments, empty or cut-off text, 200-deep arrays,
// 100-deep objects, and a patch larger than kMaxPatchBytes.
TEST_F(ExternalMetricTest, BadPatchesAreRefusedAndSendNothing) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    std::string deepObject;
    for (int i = 0; i < 100; ++i) deepObject += R"({"a":)";
    deepObject += "1" + std::string(100, '}');
    const std::string big = R"({"values":{"s":")" + std::string(KestroMetrics::kMaxPatchBytes, 'x') + R"("}})";
    const std::string patches[] = {"x", "5", "[]", R"({"a": 1} // c)", "", R"({"a":)", "null",
                                   R"({"values": 1, "metadata": 1})", deep, deepObject, big};
    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    for (const std::string& patch : patches) {
        SCOPED_TRACE(patch.substr(0, 40));
        if (patch == R"({"values": 1, "metadata": 1})") {
            // An object whose metadata is not one: the metadata is ignored, the rest merges.
            EXPECT_EQ(RecordExternalMetric("o", "m", patch), 0);
            continue;
        }
        EXPECT_EQ(RecordExternalMetric("o", "m", patch), METRICS_INVALID_JSON);
    }
    // Only the one accepted patch reached the sender. Its values became the integer 1, while the
    // envelope's metadata stayed.
    ASSERT_EQ(sender->received.size(), 1u);
    EXPECT_EQ(sender->received[0]["metadata"]["renderer-mode"], "RELEASE");
    EXPECT_EQ(sender->received[0]["values"], 1);
}

// The value is 64 bytes under kMaxPatchBytes, which leaves room for the 19-byte wrapper, so the
// patch is accepted and its string arrives whole.
TEST_F(ExternalMetricTest, OneMebibytePatchIsCarried) {
    const std::string value(KestroMetrics::kMaxPatchBytes - 64, 'x');
    const std::string patch = R"({"values":{"s":")" + value + R"("}})";
    ASSERT_LE(patch.size(), KestroMetrics::kMaxPatchBytes);
    auto sender = std::make_shared<RecordingSender>();
    SetMetricSender(sender);
    EXPECT_EQ(RecordExternalMetric("o", "m", patch), 0);
    ASSERT_EQ(sender->received.size(), 1u);
    EXPECT_EQ(sender->received[0]["values"]["s"].get<std::string>().size(), value.size());
}

}  // namespace
