// The manager on a fake channel: requests land in the real dispatcher's
// table, the test answers them with envelopes, events land in a manual loop.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/engine.h"
#include "ctrlchan_manager/ctrl_chan_v2_manager.h"
#include "ctrlchanv2/control_dispatcher.h"
#include "ctrlchanv2/control_message.h"
#include "events/kestro_event.h"
#include "events/manual_event_loop.h"

namespace CtrlChanTest {

// FakeChannel serves both as the engine's channel and as the manager's link. Every task it accepts
// goes into a real CtrlChanV2Dispatcher, so replies, notifications and failures reach the manager
// by the same path they would take on a live connection.
class FakeChannel : public Channel, public CtrlChanV2Link {
  public:
    // The callbacks come from the manager through the factory in ManagerTest and go straight to
    // the dispatcher, which calls them when it matches replies, raises notifications or fails
    // tasks.
    explicit FakeChannel(CtrlChanV2Callbacks callbacks) : dispatcher(std::move(callbacks)) {}

    // These lifecycle methods always report success and Running, so the manager's connection state
    // changes only when a test calls OnChannelStarted or OnChannelStopped.
    bool start(uv_loop_s*) override { return true; }
    bool stop() override { return true; }
    bool isRunning() override { return true; }
    State getChannelState() override { return State::Running; }
    void onChannelStateChanged(State, State) override {}

    // Each message starts as a request envelope with version "1.0" and client "test"; the manager
    // fills in the request body.
    std::unique_ptr<ControlProto::Message> CreateMessage() const override {
        return std::make_unique<ControlProto::Message>(MakeRequestEnvelope("1.0", "test"));
    }
    bool SendTask(std::unique_ptr<ControlTask> task) override {
        // With refuse set, the task is dismissed and false is returned, so nothing is recorded and
        // nothing enters the dispatcher's table.
        if (refuse) {
            task->Dismiss();
            return false;
        }
        // The message is copied into sent before the task is moved into the dispatcher, because
        // after Store this object no longer owns the task.
        sent.push_back(*task->message());
        dispatcher.Store(std::move(task));
        return true;
    }
    // shared_from_this needs the object to be owned by a shared_ptr, which the factory in
    // ManagerTest provides.
    std::shared_ptr<Channel> AsChannel() override { return shared_from_this(); }

    // The last request of a kind; fails the test when there is none.
    const ControlProto::Message& Last(ControlProto::Request::RequestCase kind) const {
        // Walks from the newest request back, so after repeated requests of one kind the latest is
        // returned.
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->request().request_case() == kind) {
                return *it;
            }
        }
        // A miss marks the test failed but lets it go on; the static empty message gives callers a
        // valid reference to read.
        ADD_FAILURE() << "no request of kind " << kind;
        static const ControlProto::Message none;
        return none;
    }
    // Counts every request handed over since the channel was made, including requests that were
    // later answered or failed.
    std::size_t Count(ControlProto::Request::RequestCase kind) const {
        std::size_t n = 0;
        for (const auto& m : sent) {
            n += m.request().request_case() == kind ? 1 : 0;
        }
        return n;
    }
    // Answers with `reply`, given the request's id.
    void Answer(const ControlProto::Message& request, const std::function<void(ControlProto::Reply&)>& fill) {
        // The reply takes the request's id so the dispatcher can match it to the stored task; fill
        // writes only the reply body.
        ControlProto::Message reply;
        reply.set_id(request.id());
        fill(*reply.mutable_reply());
        // Delivery is synchronous: the manager's callbacks run before Answer returns, while any
        // events it posts wait in the loop until RunPending.
        dispatcher.OnCtrlMessageReceived(reply);
    }

    CtrlChanV2Dispatcher dispatcher;
    std::vector<ControlProto::Message> sent;
    bool refuse = false;
};

// FakeEngine counts single-channel adds and removes; accept decides what both Add overloads
// return, and Remove always succeeds.
class FakeEngine : public Engine {
  public:
    FakeEngine() : Engine("fake") {}
    void start() override {}
    void stop() override {}
    bool Add(const ChannelList&) override { return accept; }
    bool Add(const std::shared_ptr<Channel>&) override {
        ++added;
        return accept;
    }
    bool Remove(const ChannelList&) override { return true; }
    bool Remove(const std::shared_ptr<Channel>&) override {
        ++removed;
        return true;
    }
    bool accept = true;
    int added = 0;
    int removed = 0;
};

// MetricSink applies no throttling and records every send in order; its metadata is always the
// object {"session_id": "s1"}, so tests can find it inside the documents the manager builds.
class MetricSink : public QOZ::CtrlChanV2MetricSink {
  public:
    nlohmann::json Metadata() const override { return {{"session_id", "s1"}}; }
    void SendThrottled(const std::string& name, nlohmann::json document) override {
        sent.emplace_back(name, std::move(document));
    }
    std::vector<std::pair<std::string, nlohmann::json>> sent;
};

class ManagerTest : public ::testing::Test {
  protected:
    // The manager gets client id 3, a factory that records each requested port and keeps the
    // channel it creates, and a clock read from the manual loop, so its timers and deadlines move
    // only when a test advances the loop.
    void SetUp() override {
        loop->RegisterEventHandler([this](const KestroEvent& event) { events.push_back(event); });
        metrics = std::make_shared<MetricSink>();
        manager = std::make_shared<QOZ::CtrlChanV2Manager>(
            config, loop, metrics, engine, 3,
            [this](const CtrlChanV2Config&, std::uint16_t port, CtrlChanV2Callbacks callbacks) {
                ports.push_back(port);
                channel = std::make_shared<FakeChannel>(std::move(callbacks));
                return channel;
            },
            [this] { return loop->Now(); });
    }

    void StartManager(bool authenticated = true) {
        ASSERT_EQ(manager->Start(), 0);
        // OnChannelStarted must come after Start, because requests are refused while the channel
        // is still connecting.
        manager->OnChannelStarted();
        if (authenticated) {
            // The authentication result holds a two-byte streaming token, capabilitiesPresent and
            // tlsOnStreaming set, secondCapability unset, multiscreen set, and video carried over
            // UDP.
            manager->SetAuthenticationResult(QOZ::SecretBytes({1, 2}), true, true, false, true,
                                             {{StreamType::VIDEO, {ChannelType::UDP}}});
        }
    }

    // Events of type T posted so far (delivered by running the loop).
    template <typename T>
    std::vector<T> Posted() {
        // Pending events are delivered first. events keeps everything since SetUp, so each call
        // returns the whole history of type T rather than only what is new.
        loop->RunPending();
        std::vector<T> found;
        for (const auto& event : events) {
            VisitKestroEvent(
                [&](const auto& e) {
                    // Because of if constexpr, the push_back is compiled only in the branch whose
                    // event type equals T.
                    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, T>) {
                        found.push_back(e);
                    }
                },
                event);
        }
        return found;
    }

    // Registers (type, output) and returns the request.
    ControlProto::Message Register(StreamType type, std::uint8_t output, std::vector<int>* results = nullptr) {
        // Only the requested stream is marked present in the session that is sent.
        ControlSession session;
        if (type == StreamType::VIDEO) {
            session.video.present = true;
        } else {
            session.audio.present = true;
        }
        // The callback records result codes only when the caller passes a vector.
        const int sent = manager->RegisterStreaming(session, type, output, [results](const ControlSession&, int code) {
            if (results) {
                results->push_back(code);
            }
        });
        EXPECT_EQ(sent, 0);
        return channel->Last(ControlProto::Request::kRegisterSession);
    }

    // Grant echoes the request's registersession body and sets granted and sessionid on its video
    // part if it has one, and on its audio part otherwise.
    void Grant(const ControlProto::Message& request, bool granted, std::uint32_t id) {
        channel->Answer(request, [&](ControlProto::Reply& reply) {
            auto* registration = reply.mutable_registersession();
            registration->CopyFrom(request.request().registersession());
            auto* info = registration->has_video() ? registration->mutable_video()->mutable_sessioninfo()
                                                   : registration->mutable_audio()->mutable_sessioninfo();
            info->set_granted(granted);
            info->set_sessionid(id);
        });
    }

    // A port offset of 4 makes the manager ask for port 7015.
    CtrlChanV2Config config{"streamer.example", 4, "1.0", "test", {}};
    std::shared_ptr<ManualEventLoop> loop = std::make_shared<ManualEventLoop>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<MetricSink> metrics;
    std::shared_ptr<QOZ::CtrlChanV2Manager> manager;
    // channel is replaced each time the factory runs, so it always points at the newest channel.
    std::shared_ptr<FakeChannel> channel;
    std::vector<std::uint16_t> ports;
    std::vector<KestroEvent> events;
};

}  // namespace CtrlChanTest
