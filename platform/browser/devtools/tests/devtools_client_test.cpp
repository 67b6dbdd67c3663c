// The debugging-protocol client: texts cut at their NUL, answers matched to
// commands, events in order, time-outs, and a browser that goes away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/browser/devtools/devtools_client.h"

namespace KestroPlatform {
namespace {

// A view over the string's bytes with no copy. A temporary string passed in lives until the end of
// the full call.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(DevToolsMessages, ParsesAnswersEventsAndRefusesOtherShapes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Faults covered: a string id, an answer with neither result nor error, an array result, a
    // non-string method, array params, a numeric session id, a top-level array and cut-off JSON.
    // An event without sessionId prints two spaces.
    const std::vector<Case> cases = {
        {R"({"id":3,"result":{"a":1}})", "answer 3 {\"a\":1}"},
        {R"({"id":4,"error":{"code":-32601,"message":"'HeadlessExperimental.beginFrame' wasn't found"}})",
         "error 4 -32601"},
        {R"({"method":"Runtime.bindingCalled","params":{"name":"b"},"sessionId":"S1"})",
         "event Runtime.bindingCalled S1 {\"name\":\"b\"}"},
        {R"({"method":"Target.targetCreated"})", "event Target.targetCreated  {}"},
        {R"({"id":"3","result":{}})", "fault"},
        {R"({"id":3})", "fault"},
        {R"({"id":3,"result":[]})", "fault"},
        {R"({"method":1})", "fault"},
        {R"({"method":"x","params":[]})", "fault"},
        {R"({"method":"x","sessionId":5})", "fault"},
        {R"([1,2])", "fault"},
        {"{", "fault"},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseDevToolsMessage(c.text);
        std::string got = "fault";
        if (const auto* response = std::get_if<DevToolsResponse>(&parsed)) {
            got = response->failed
                      ? "error " + std::to_string(response->id) + " " + std::to_string(response->errorCode)
                      : "answer " + std::to_string(response->id) + " " + response->result.dump();
        } else if (const auto* event = std::get_if<DevToolsEvent>(&parsed)) {
            got = "event " + event->method + " " + event->sessionId + " " + event->params.dump();
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
    // Null params become {}, and the keys keep their written order.
    EXPECT_EQ(EncodeDevToolsCommand(7, "Page.enable", nullptr, "S"),
              std::string(R"({"id":7,"method":"Page.enable","params":{},"sessionId":"S"})") + '\0');
}

TEST(DevToolsMessages, ReaderCutsAtNulAcrossChunksAndRefusesOverlongTexts) {
    DevToolsReader reader;
    // No NUL yet, so Next has nothing to give.
    ASSERT_TRUE(reader.Feed(Bytes(std::string("{\"a\""))));
    EXPECT_EQ(reader.Next(), std::nullopt);
    // The length is given because a C string would stop at the first NUL. These 8 bytes finish the
    // first text, carry a whole second one and start a third.
    ASSERT_TRUE(reader.Feed(Bytes(std::string(":1}\0{}\0{", 8))));
    EXPECT_EQ(reader.Next(), "{\"a\":1}");
    EXPECT_EQ(reader.Next(), "{}");
    EXPECT_EQ(reader.Next(), std::nullopt);
    ASSERT_TRUE(reader.Feed(Bytes(std::string("}\0", 2))));
    EXPECT_EQ(reader.Next(), "{}");

    DevToolsReader big;
    const std::string chunk(1 << 20, 'x');
    bool ok = true;
    // 1 MiB chunks with no NUL. After 64 chunks the buffer holds exactly the 64 MiB limit and is
    // not over it; the 65th feed pushes it past and fails.
    for (std::size_t fed = 0; ok && fed <= kMaxDevToolsMessage; fed += chunk.size()) {
        ok = big.Feed(Bytes(chunk));
        EXPECT_EQ(big.Next(), std::nullopt);
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(big.Failed());
    // Once failed, the reader refuses even the NUL that would have ended the text.
    EXPECT_FALSE(big.Feed(Bytes(std::string("\0", 1))));
}

class ClientTest : public ::testing::Test {
  protected:
    int64_t now = 1000;
    std::vector<std::string> written;
    bool writable = true;
    std::vector<std::string> seen;
    // Events and answers both land in seen, so the tests check how they interleave. writable
    // decides what each write reports.
    DevToolsClient client{[this](const std::string& text) {
                              written.push_back(text);
                              return writable;
                          },
                          [this] { return now; },
                          [this](const DevToolsEvent& event) { seen.push_back("event " + event.method); }};

    // Records the label with either the failure code or the result as JSON.
    DevToolsClient::Callback Record(const std::string& label) {
        return [this, label](const DevToolsResponse& response) {
            seen.push_back(label + (response.failed ? " failed " + std::to_string(response.errorCode)
                                                    : " " + response.result.dump()));
        };
    }
};

TEST_F(ClientTest, AnswersReachTheirCommandsAndEventsKeepTheirOrder) {
    EXPECT_EQ(client.Send("Target.getTargets", nullptr, Record("targets")), 1);
    EXPECT_EQ(client.Send("HeadlessExperimental.beginFrame", {{"screenshot", {{"format", "png"}}}},
                          Record("frame"), "S1"),
              2);
    EXPECT_EQ(
        written.at(1),
        std::string(
            R"({"id":2,"method":"HeadlessExperimental.beginFrame","params":{"screenshot":{"format":"png"}},"sessionId":"S1"})") +
            '\0');
    // One chunk: an event, the error for 2, an answer to the never-sent 9, a non-JSON text, the
    // answer for 1 and another event.
    const std::string incoming = std::string(R"({"method":"Page.loadEventFired","params":{}})") + '\0' +
                                 R"({"id":2,"error":{"code":-32601,"message":"no"}})" + '\0' +
                                 R"({"id":9,"result":{}})" + '\0' + "not json" + '\0' +
                                 R"({"id":1,"result":{"targetInfos":[]}})" + '\0' +
                                 R"({"method":"Target.targetCreated","params":{}})" + '\0';
    EXPECT_TRUE(client.OnBytes(Bytes(incoming)));
    // The arrival order is kept. Answer 9 is counted as unknown and "not json" as malformed.
    EXPECT_EQ(seen, (std::vector<std::string>{"event Page.loadEventFired", "frame failed -32601",
                                              "targets {\"targetInfos\":[]}", "event Target.targetCreated"}));
    EXPECT_EQ(client.UnknownAnswers(), 1u);
    EXPECT_EQ(client.MalformedMessages(), 1u);
    EXPECT_EQ(client.Pending(), 0u);
}

TEST_F(ClientTest, UnansweredCommandsTimeOutAndCloseFailsTheRest) {
    client.Send("A.a", nullptr, Record("a"));
    // A is sent at 1000 and B at 6000.
    now += 5000;
    client.Send("B.b", nullptr, Record("b"));
    now += DevToolsClient::kRequestTimeoutMs - 5000;
    // At 11000, A is 10000 old and expires; B is 5000 old and stays.
    client.ExpireRequests();
    EXPECT_EQ(seen, (std::vector<std::string>{"a failed -1"}));
    // A late answer finds nothing.
    client.OnBytes(Bytes(std::string(R"({"id":1,"result":{}})") + '\0'));
    EXPECT_EQ(client.UnknownAnswers(), 1u);
    client.Close();
    EXPECT_EQ(seen.back(), "b failed -2");
    // After Close, Send fails at once with kClosed and gives 0.
    EXPECT_EQ(client.Send("C.c", nullptr, Record("c")), 0);
    EXPECT_EQ(seen.back(), "c failed -2");
}

TEST_F(ClientTest, WaitingCommandsAreBoundedAndAFailedWriteIsReported) {
    writable = false;
    // The failed write gives kClosed. It leaves nothing waiting, so all 1024 of the next commands
    // fit.
    EXPECT_EQ(client.Send("A.a", nullptr, Record("a")), 0);
    EXPECT_EQ(seen.back(), "a failed -2");
    writable = true;
    for (std::size_t i = 0; i < DevToolsClient::kMaxPendingRequests; ++i) {
        ASSERT_NE(client.Send("X.x", nullptr, nullptr), 0);
    }
    // The 1025th waiting command is refused with kRefused.
    EXPECT_EQ(client.Send("Y.y", nullptr, Record("y")), 0);
    EXPECT_EQ(seen.back(), "y failed -3");
}

}  // namespace
}  // namespace KestroPlatform
