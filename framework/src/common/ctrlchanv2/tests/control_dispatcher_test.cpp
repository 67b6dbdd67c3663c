// Tasks, the pending table and the dispatch of received envelopes, without a
// socket: envelopes go straight into the dispatcher.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ctrlchanv2/control_dispatcher.h"
#include "ctrlchanv2/control_message.h"
#include "ctrlchanv2/control_requests.h"

namespace {

// Each call builds a new envelope, so every task made from it gets its own freshly stamped id.
std::unique_ptr<ControlProto::Message> Request() {
    return std::make_unique<ControlProto::Message>(MakeRequestEnvelope("1.0", "test"));
}

// Selects the reply member with nothing inside it; each test then picks the reply kind, or none.
ControlProto::Message ReplyTo(std::uint64_t id) {
    ControlProto::Message message;
    message.set_id(id);
    message.mutable_reply();
    return message;
}

// Turns each callback into a string in call order, so a test compares the whole sequence at once;
// failures show their numeric code.
struct Recorder {
    std::vector<std::string> events;
    CtrlChanV2Callbacks Callbacks() {
        CtrlChanV2Callbacks callbacks;
        callbacks.onNotify = [this](ControlNotification n) {
            events.push_back("notify " + std::to_string(static_cast<int>(n)));
        };
        callbacks.onNotifyVR = [this](ControlNotificationVR v) {
            events.push_back("vr " + std::to_string(static_cast<int>(v)));
        };
        callbacks.onNotifyChannelDown = [this](const std::vector<std::tuple<StreamType, unsigned>>& list) {
            for (const auto& [type, id] : list) {
                events.push_back("down " + StreamTypeToString(type) + " " + std::to_string(id));
            }
        };
        return callbacks;
    }
    auto Failure() {
        return [this](std::int32_t code) { events.push_back("failed " + std::to_string(code)); };
    }
};

// A default task has id 0 and writes nothing. The next id is read with PeekNextId before
// construction: two tasks built in a row get next and next + 1, and the id is also written into
// the message.
TEST(ControlTask, IdentifiersAreStampedInOrderAndNeverShared) {
    ControlTask empty;
    EXPECT_EQ(empty.id(), 0u);
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(empty.write(buffer, sizeof buffer, 0), 0);

    const std::uint64_t next = ControlTask::PeekNextId();
    ControlTask first(Request());
    ControlTask second(Request());
    EXPECT_EQ(first.id(), next);
    EXPECT_EQ(second.id(), next + 1);
    EXPECT_EQ(first.message()->id(), first.id());
}

TEST(ControlTask, FramesUpToTheLargestBody) {
    struct Case {
        std::size_t pathLength;
        std::size_t capacity;
        bool fits;
    };
    // Cases: an empty message fits in 64 bytes; a 1000-byte path in 600 bytes does not fit and
    // writes 0; a 65400-byte path is tried against kMaxControlFrameSize; a 70000-byte path cannot
    // be framed even with 200000 bytes.
    for (const Case& c : {Case{0, 64, true}, Case{1000, 600, false}, Case{65400, kMaxControlFrameSize, true},
                          Case{70000, 200000, false}}) {
        SCOPED_TRACE(c.pathLength);
        auto message = std::make_unique<ControlProto::Message>();
        if (c.pathLength > 0) {
            message->mutable_request()->mutable_notifyfiletransfer()->add_paths(std::string(c.pathLength, 'x'));
        }
        ControlTask task(std::move(message));
        const std::size_t body = task.message()->ByteSizeLong();  // the id is part of it
        std::vector<std::uint8_t> buffer(c.capacity + 8, 0);
        const std::int64_t written = task.write(buffer.data(), c.capacity, 0);
        // The branch follows the real body size, not the case's flag: any body over
        // kMaxControlMessageSize must give -1, whatever the capacity.
        if (body > kMaxControlMessageSize) {
            EXPECT_EQ(written, -1);  // cannot be framed: fails, never counted as sent
        } else if (!c.fits) {
            EXPECT_EQ(written, 0);
        } else {
            // A written frame is the header 00 01 followed by the big-endian body length, then the
            // body.
            ASSERT_EQ(written, static_cast<std::int64_t>(4 + body));
            EXPECT_EQ(buffer[0], 0x00);
            EXPECT_EQ(buffer[1], 0x01);
            EXPECT_EQ((buffer[2] << 8) | buffer[3], static_cast<int>(body));
        }
    }
}

TEST(ControlTask, EndsExactlyOnce) {
    Recorder recorder;
    {
        auto task = std::make_unique<FlushControlTask>(Request(), [&] { recorder.events.push_back("flushed"); },
                                                       recorder.Failure());
        task->Complete();
        // Only the first ending counts: this Complete and the Fail after it record nothing.
        task->Complete();
        task->Fail(kControlTaskRejected);
    }
    {
        // Dropped without an answer: the requester still hears of it, once.
        auto task = std::make_unique<FlushControlTask>(Request(), [] {}, recorder.Failure());
        task->Fail(kControlTaskSendFailed);
    }
    { FlushControlTask task(Request(), [] {}, recorder.Failure()); }
    {
        FlushControlTask task(Request(), [] {}, recorder.Failure());
        // A dismissed task reports nothing, not even when it is destroyed.
        task.Dismiss();
    }
    // Expected: flushed from the first task, -1000 from the explicit send failure, -1937 from the
    // task destroyed without an answer, and nothing from the dismissed one.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"flushed", "failed -1000", "failed -1937"}));
}

// 4.2.1 folds to 4020100; a major of 5000 is expected to clamp to the largest uint32 instead of
// wrapping.
TEST(ControlTask, FoldedVersionNeverWraps) {
    EXPECT_EQ(FoldedStreamerVersion({4, 2, 1}), 4020100u);
    EXPECT_EQ(FoldedStreamerVersion({5000, 0, 0}), std::numeric_limits<std::uint32_t>::max());
}

class DispatcherTest : public ::testing::Test {
  protected:
    // Stores a version task whose success records the folded version, and returns its id so
    // replies can be built for it.
    std::uint64_t StoreVersion() {
        auto task = std::make_unique<VersionControlTask>(
            Request(),
            [this](const StreamerVersion& v) {
                recorder.events.push_back("version " + std::to_string(FoldedStreamerVersion(v)));
            },
            recorder.Failure());
        const std::uint64_t id = task->id();
        dispatcher.Store(std::move(task));
        return id;
    }

    Recorder recorder;
    CtrlChanV2Dispatcher dispatcher{recorder.Callbacks()};
};

TEST_F(DispatcherTest, RepliesCompleteTheirTaskOnce) {
    const std::uint64_t id = StoreVersion();
    ControlProto::Message reply = ReplyTo(id);
    auto* version = reply.mutable_reply()->mutable_state()->mutable_version();
    version->set_major(4);
    version->set_minor(2);
    version->set_patch(1);
    dispatcher.OnCtrlMessageReceived(reply);
    dispatcher.OnCtrlMessageReceived(reply);  // nothing left to complete
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"version 4020100"}));
    EXPECT_EQ(dispatcher.PendingCount(), 0u);
}

// Flush and ping replies carrying the version task's id do not match its kind, so the task stays
// pending and neither its success nor its failure runs.
TEST_F(DispatcherTest, AReplyOfAnotherKindLeavesTheTaskWaiting) {
    const std::uint64_t id = StoreVersion();
    ControlProto::Message flush = ReplyTo(id);
    flush.mutable_reply()->mutable_flush();
    dispatcher.OnCtrlMessageReceived(flush);
    ControlProto::Message ping = ReplyTo(id);
    ping.mutable_reply()->mutable_ping();
    dispatcher.OnCtrlMessageReceived(ping);
    EXPECT_TRUE(dispatcher.HasPending(id));
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(DispatcherTest, ErrorReplyDeadlineAndStopFailTheRequester) {
    const std::uint64_t errored = StoreVersion();
    ControlProto::Message error = ReplyTo(errored);
    error.mutable_reply()->set_error(ControlProto::Reply_Error_MISSING_AUTHENTICATION);
    // An error reply fails the task with -1929.
    dispatcher.OnCtrlMessageReceived(error);

    auto late = std::make_unique<FlushControlTask>(Request(), [] {}, recorder.Failure());
    late->SetDeadline(5000);
    dispatcher.Store(std::move(late));
    // The deadline is inclusive: at 4999 nothing expires, and at 5000 the task fails with -1937.
    EXPECT_EQ(dispatcher.ExpireOverdue(4999), 0u);
    EXPECT_EQ(dispatcher.ExpireOverdue(5000), 1u);

    StoreVersion();
    // FailAll fails the remaining version task, which also shows as -1937.
    dispatcher.FailAll(kControlTaskChannelGone);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"failed -1929", "failed -1937", "failed -1937"}));
    EXPECT_EQ(dispatcher.PendingCount(), 0u);
}

TEST_F(DispatcherTest, PingsCarryNoDeadlineAndTheirReplyRemovesThem) {
    auto ping = std::make_unique<ControlTask>(Request());
    const std::uint64_t id = ping->id();
    dispatcher.Store(std::move(ping));
    // A plain task has no deadline, so even the largest time expires nothing.
    EXPECT_EQ(dispatcher.ExpireOverdue(std::numeric_limits<std::int64_t>::max()), 0u);
    ControlProto::Message reply = ReplyTo(id);
    reply.mutable_reply()->mutable_ping();
    dispatcher.OnCtrlMessageReceived(reply);
    EXPECT_FALSE(dispatcher.HasPending(id));
}

TEST_F(DispatcherTest, UnregisterReplyWithoutStreamsFailsTheRequester) {
    for (int listed : {0, 2}) {
        recorder.events.clear();
        // The task carries session 7 and index 1; the reply lists only stream types.
        auto task = std::make_unique<UnregisterSessionControlTask>(
            Request(),
            [this](const std::vector<UnregisteredStream>& streams) {
                for (const auto& s : streams) {
                    recorder.events.push_back("unregistered " + std::to_string(s.sessionId) + " " +
                                              std::to_string(s.index));
                }
            },
            recorder.Failure(), 7, 1);
        const std::uint64_t id = task->id();
        dispatcher.Store(std::move(task));
        ControlProto::Message reply = ReplyTo(id);
        auto* list = reply.mutable_reply()->mutable_unregistersession();
        for (int i = 0; i < listed; ++i) {
            list->add_streams()->set_streamtype(ControlProto::VIDEO);
        }
        dispatcher.OnCtrlMessageReceived(reply);
        // A reply listing no stream fails the requester with -1929. Two listed streams call
        // success with two entries, each carrying the task's 7 and 1.
        if (listed == 0) {
            EXPECT_EQ(recorder.events, (std::vector<std::string>{"failed -1929"}));
        } else {
            EXPECT_EQ(recorder.events, (std::vector<std::string>{"unregistered 7 1", "unregistered 7 1"}));
        }
    }
}

TEST_F(DispatcherTest, NotificationsReachTheirCallbacks) {
    struct Case {
        const char* name;
        std::function<void(ControlProto::Request&)> fill;
        std::vector<std::string> expected;
    };
    // STOP and POWEROFF give notifications 2 and 5, and VM_MIGRATION calls nothing. CHANNEL_DOWN
    // uses its channels and ignores its kinds when both are given; kinds alone come with id
    // 4294967295. An unknown VR type and a client request call nothing.
    const Case cases[] = {
        {"stop", [](auto& r) { r.mutable_notify()->set_type(ControlProto::Request_Notify_Type_STOP); }, {"notify 2"}},
        {"poweroff", [](auto& r) { r.mutable_notify()->set_type(ControlProto::Request_Notify_Type_POWEROFF); },
         {"notify 5"}},
        {"migration", [](auto& r) { r.mutable_notify()->set_type(ControlProto::Request_Notify_Type_VM_MIGRATION); },
         {}},
        {"channels win over kinds",
         [](auto& r) {
             auto* n = r.mutable_notify();
             n->set_type(ControlProto::Request_Notify_Type_CHANNEL_DOWN);
             n->add_streamkinds(ControlProto::AUDIO);
             auto* c = n->add_channels();
             c->set_type(ControlProto::INPUT);
             c->set_sessionid(9);
         },
         {"down INPUT 9"}},
        {"kinds only",
         [](auto& r) {
             auto* n = r.mutable_notify();
             n->set_type(ControlProto::Request_Notify_Type_CHANNEL_DOWN);
             n->add_streamkinds(ControlProto::AUDIO);
         },
         {"down AUDIO 4294967295"}},
        {"vr", [](auto& r) { r.mutable_notifyvr()->set_type(ControlProto::Request_NotifyVR_Type_VR_PROXY_STARTED); },
         {"vr 5"}},
        {"vr unknown",
         [](auto& r) { r.mutable_notifyvr()->set_type(static_cast<ControlProto::Request_NotifyVR_Type>(9)); }, {}},
        {"a client request", [](auto& r) { r.mutable_ping(); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.events.clear();
        ControlProto::Message message;
        c.fill(*message.mutable_request());
        dispatcher.OnCtrlMessageReceived(message);
        EXPECT_EQ(recorder.events, c.expected);
    }
    // After these cases the dispatcher reports WindowsShuttingDown, which SslCtrlChanV2 checks
    // before reporting receive errors.
    EXPECT_TRUE(dispatcher.WindowsShuttingDown());
}

TEST_F(DispatcherTest, BadBodiesAreCountedAndTheStreamGoesOn) {
    const std::uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x07};
    // Bytes that do not parse count as one bad body, and later bodies are still accepted.
    dispatcher.OnFrameBody(garbage, sizeof garbage);
    dispatcher.OnFrameBody(nullptr, 0);  // an empty envelope: dropped, not bad
    EXPECT_EQ(dispatcher.BadBodyCount(), 1u);
    EXPECT_EQ(dispatcher.DroppedMessageCount(), 1u);
}

TEST_F(DispatcherTest, TheTableIsBounded) {
    // One store beyond kMaxPendingTasks: the count stays at the limit and exactly one task fails,
    // with -1937.
    for (std::size_t i = 0; i < CtrlChanV2Dispatcher::kMaxPendingTasks + 1; ++i) {
        StoreVersion();
    }
    EXPECT_EQ(dispatcher.PendingCount(), CtrlChanV2Dispatcher::kMaxPendingTasks);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"failed -1937"}));
}

}  // namespace
