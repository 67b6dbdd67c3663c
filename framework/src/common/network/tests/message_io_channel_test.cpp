#include "network/message_io_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base_engine.h"
#include "network/tests/transport_test_support.h"

namespace {

using KestroTest::EngineLeftNoHandleOpen;
using KestroTest::RunOnEngine;
using State = Channel::State;
using TransportTest::Awaited;

constexpr std::int64_t kNoForcedResult = std::numeric_limits<std::int64_t>::min();

// A message carrying a text, or forcing what write returns.
class TextMessage : public BaseMessage {
  public:
    explicit TextMessage(std::string text, std::int64_t forced = kNoForcedResult)
        : m_Text(std::move(text)), m_Forced(forced) {}
    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override {
        if (m_Forced != kNoForcedResult) {
            return m_Forced;
        }
        if (capacity - offset < m_Text.size()) {
            return 0;
        }
        std::memcpy(buffer + offset, m_Text.data(), m_Text.size());
        return static_cast<std::int64_t>(m_Text.size());
    }
    const std::string& text() const { return m_Text; }

  private:
    std::string m_Text;
    std::int64_t m_Forced;
};

struct Record {
    std::vector<std::string> written;  // what reached the transport
    std::vector<std::string> sentHook;
    std::vector<std::string> failedHook;
    // Seen from inside the first failure hook, on the engine thread: what was
    // written and what was still queued at that moment.
    std::vector<std::string> writtenAtFailure;
    std::size_t queuedAtFailure = 0;
};

// The message part over a transport that records writes; tests choose when
// it is connected and which write fails.
class RecordingMessageChannel : public MessageIOChannel {
  public:
    explicit RecordingMessageChannel(std::size_t scratch = 64, std::int64_t limit = -1)
        : MessageIOChannel(scratch), m_Limit(limit) {}

    std::atomic<bool> connected{true};
    std::atomic<int> failWriteNumber{-1};  // 0-based count of Send calls
    Awaited<Record> record;

    bool IsConnected() override { return connected.load(); }
    bool Send(const std::uint8_t* data, std::uint32_t length) override {
        const int number = m_Writes++;
        if (number == failWriteNumber.load()) {
            return false;
        }
        record.update(
            [&](Record& r) { r.written.emplace_back(reinterpret_cast<const char*>(data), length); });
        return true;
    }
    bool TrySend(const std::uint8_t*, std::uint64_t) override { return false; }
    void OnDataReceived(std::uint8_t*, std::size_t) override {}
    void OnReceiveError(std::int32_t) override {}
    void onChannelStateChanged(State, State) override {}
    std::int64_t GetMaxMessageSize() override { return m_Limit; }

  protected:
    void OnMessageSent(std::unique_ptr<BaseMessage>& message) override {
        record.update([&](Record& r) { r.sentHook.push_back(static_cast<TextMessage&>(*message).text()); });
    }
    void OnMessageSentFailure(std::unique_ptr<BaseMessage>& message) override {
        MessageIOChannel::OnMessageSentFailure(message);
        const std::size_t queued = QueuedMessageCount();
        record.update([&](Record& r) {
            if (r.failedHook.empty()) {
                r.writtenAtFailure = r.written;
                r.queuedAtFailure = queued;
            }
            r.failedHook.push_back(static_cast<TextMessage&>(*message).text());
        });
    }

  private:
    std::int64_t m_Limit;
    std::atomic<int> m_Writes{0};
};

class MessageChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Engine = std::make_shared<BaseEngine>("MessageTest");
        m_Engine->start();
        ASSERT_TRUE(m_Engine->isStarted());
    }
    void TearDown() override {
        if (m_Channel) {
            m_Engine->Remove(m_Channel);
        }
        m_Engine->stop();
        EXPECT_TRUE(EngineLeftNoHandleOpen(*m_Engine));
    }
    std::shared_ptr<RecordingMessageChannel> host(std::shared_ptr<RecordingMessageChannel> channel) {
        m_Channel = channel;
        m_Engine->Add(channel);
        EXPECT_TRUE(KestroTest::DrainEngine(*m_Engine));
        EXPECT_EQ(channel->getChannelState(), State::Running);
        return channel;
    }

    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<RecordingMessageChannel> m_Channel;
};

TEST_F(MessageChannelTest, SendMessageOutcomes) {
    struct Case {
        const char* what;
        std::string text;
        std::int64_t forced;
        std::int64_t limit;
        bool result;
        std::vector<std::string> written;
        bool sentHook;
    };
    const Case cases[] = {
        {"whole message", "hello", kNoForcedResult, -1, true, {"hello"}, true},
        {"writes nothing", "x", 0, -1, true, {}, true},
        {"cannot serialise", "x", -1, -1, false, {}, false},
        {"claims more than the buffer", "x", 65, -1, false, {}, false},
        {"above the peer's limit", "0123456789", kNoForcedResult, 8, false, {}, false},
        {"at the peer's limit", "01234567", kNoForcedResult, 8, true, {"01234567"}, true},
        {"does not fit the buffer", std::string(65, 'a'), kNoForcedResult, -1, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto channel = std::make_shared<RecordingMessageChannel>(64, c.limit);
        m_Engine->Add(channel);
        bool result = !c.result;
        ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
            result = channel->SendMessage(std::make_unique<TextMessage>(c.text, c.forced));
        }));
        EXPECT_EQ(result, c.result);
        const Record record = channel->record.get();
        EXPECT_EQ(record.written, c.written);
        EXPECT_EQ(record.sentHook.size(), c.sentHook ? 1u : 0u);
        EXPECT_EQ(record.failedHook.size(), c.sentHook ? 0u : 1u);
        m_Engine->Remove(channel);
    }
}

TEST_F(MessageChannelTest, QueueHoldsThirtyOneMessagesUntilConnectedThenSendsThemInOrder) {
    auto channel = std::make_shared<RecordingMessageChannel>();
    channel->connected = false;
    host(channel);

    std::vector<std::string> expected;
    for (int i = 0; i < 31; ++i) {
        expected.push_back("m" + std::to_string(i));
        EXPECT_TRUE(channel->SendMessageAsync(std::make_unique<TextMessage>(expected.back())));
    }
    auto refused = std::make_unique<TextMessage>("one too many");
    std::unique_ptr<BaseMessage> message = std::move(refused);
    TransportTest::ConsoleLog log;
    EXPECT_FALSE(channel->SendMessageAsync(std::move(message)));
    EXPECT_NE(log.take().find("ctrl message queue is full, could not send message: "
                              "(anonymous namespace)::TextMessage"),
              std::string::npos);
    ASSERT_NE(message, nullptr) << "a refused message stays with the caller";
    EXPECT_EQ(channel->QueuedMessageCount(), 31u);
    EXPECT_EQ(channel->RefusedMessageCount(), 1u);
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    EXPECT_TRUE(channel->record.get().written.empty());

    channel->connected = true;
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    ASSERT_TRUE(channel->record.waitFor([](const Record& r) { return r.written.size() == 31; }));
    EXPECT_EQ(channel->record.get().written, expected);
}

TEST_F(MessageChannelTest, AFailedWriteEndsTheDrainForThisIterationOnly) {
    auto channel = std::make_shared<RecordingMessageChannel>();
    channel->connected = false;
    channel->failWriteNumber = 1;
    host(channel);
    for (const char* text : {"first", "second", "third"}) {
        ASSERT_TRUE(channel->SendMessageAsync(std::make_unique<TextMessage>(text)));
    }
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] { channel->connected = true; }));
    // The next iteration's drain sends the first and fails on the second,
    // leaving the third queued (seen from the failure itself: the engine may
    // already have run the next iteration when this thread looks)...
    ASSERT_TRUE(channel->record.waitFor([](const Record& r) { return !r.failedHook.empty(); }));
    EXPECT_EQ(channel->record.get().writtenAtFailure, std::vector<std::string>{"first"});
    EXPECT_EQ(channel->record.get().queuedAtFailure, 1u);
    // ...and the third goes out on a later iteration.
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    ASSERT_TRUE(channel->record.waitFor([](const Record& r) { return r.written.size() == 2; }));
    const Record record = channel->record.get();
    EXPECT_EQ(record.written, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(record.failedHook, std::vector<std::string>{"second"});
}

TEST_F(MessageChannelTest, SeveralProducersEveryMessageOnceAndInEachProducersOrder) {
    auto channel = host(std::make_shared<RecordingMessageChannel>());
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 400;
    std::atomic<int> refusals{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                std::unique_ptr<BaseMessage> message =
                    std::make_unique<TextMessage>(std::to_string(p) + ":" + std::to_string(i));
                // A full ring refuses and leaves the message here: try again.
                while (!channel->SendMessageAsync(std::move(message))) {
                    ASSERT_NE(message, nullptr);
                    ++refusals;
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    ASSERT_TRUE(channel->record.waitFor(
        [](const Record& r) { return r.written.size() == std::size_t{kProducers} * kPerProducer; }));
    std::map<int, int> next;
    for (const std::string& text : channel->record.get().written) {
        const int producer = std::stoi(text.substr(0, text.find(':')));
        const int index = std::stoi(text.substr(text.find(':') + 1));
        EXPECT_EQ(index, next[producer]) << text;
        next[producer] = index + 1;
    }
    for (int p = 0; p < kProducers; ++p) {
        EXPECT_EQ(next[p], kPerProducer);
    }
    EXPECT_EQ(channel->RefusedMessageCount(), static_cast<std::uint64_t>(refusals.load()));
}

TEST_F(MessageChannelTest, EngineThreadSendsAtOnceAndStoppedChannelRefuses) {
    auto channel = host(std::make_shared<RecordingMessageChannel>());
    bool sent = false;
    ASSERT_TRUE(RunOnEngine(*m_Engine, [&] {
        sent = channel->SendMessageAsync(std::make_unique<TextMessage>("now"));
        // Sent before SendMessageAsync returned, not queued.
        EXPECT_EQ(channel->record.get().written, std::vector<std::string>{"now"});
    }));
    EXPECT_TRUE(sent);

    m_Engine->Remove(channel);
    ASSERT_TRUE(KestroTest::DrainEngine(*m_Engine));
    std::unique_ptr<BaseMessage> late = std::make_unique<TextMessage>("late");
    EXPECT_FALSE(channel->SendMessageAsync(std::move(late)));
    EXPECT_NE(late, nullptr);
    m_Channel.reset();
}

}  // namespace
