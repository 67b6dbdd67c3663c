/*
 * Unit tests drive CtrlChanV2Manager through ManagerTest. Each test calls manager methods, reads
 * the requests FakeChannel captured, answers them with Answer or Grant, and checks the outcome in
 * posted events, result callbacks, metric sends, engine counters or the manager's getters. Time
 * moves only when the manual loop is advanced, so drain deadlines are checked in exact 10 ms
 * steps. Table tests call SetUp again for each case to get a new manager and channel. Two plain
 * tests check the static helpers SortAndFilter and BlankEdidSerial without a manager.
 */
#include <cmath>
#include <limits>

#include "ctrlchan_manager/tests/ctrl_chan_v2_manager_fixture.h"
#include "errors/kestro_error_codes.h"
#include "testing/log_capture.h"
#include "utils/base64.h"

using CtrlChanTest::ManagerTest;
using QOZ::CtrlChanV2Manager;
using State = QOZ::CtrlChanV2Manager::SessionState;
using Kind = ControlProto::Request;

namespace {

TEST_F(ManagerTest, LifeCycleReturnCodes) {
    // Before Start there is no channel, so Stop and GetVersion report CHANNEL_INVALID, while Pause
    // and Resume report NOT_IMPLEMENTED.
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID);
    EXPECT_EQ(manager->GetVersion(), CHANNEL_INVALID);
    EXPECT_EQ(manager->Resume(), NOT_IMPLEMENTED);
    EXPECT_EQ(manager->Pause(), NOT_IMPLEMENTED);

    ASSERT_EQ(manager->Start(), 0);
    // With an offset of 4, the base port is 7011 and the port is 7011 + 4 = 7015.
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{7015}));
    EXPECT_EQ(manager->Start(), NETWORK_STATE_INVALID);  // no second channel
    EXPECT_EQ(engine->added, 1);
    EXPECT_EQ(manager->GetVersion(), NETWORK_STATE_INVALID);  // still connecting
    manager->OnChannelStarted();
    EXPECT_EQ(manager->GetVersion(), 0);
    EXPECT_EQ(manager->Stop(), 0);
    EXPECT_EQ(engine->removed, 1);
    manager->OnChannelStopped();
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
}

TEST_F(ManagerTest, PortIsComputedIn16Bits) {
    // The offset is 65536 - 7011 + 5 = 58530, and 7011 + 58530 = 65541, which wraps in 16 bits to
    // 65541 - 65536 = 5. SetUp runs again so the new config reaches a new manager.
    config.portOffset = 65536 - 7011 + 5;
    SetUp();
    ASSERT_EQ(manager->Start(), 0);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{5}));
}

TEST_F(ManagerTest, AnEngineThatRefusesTheChannelFailsTheStart) {
    // When the engine refuses the channel, the manager returns to Stopped, which leaves it free to
    // start again.
    engine->accept = false;
    EXPECT_EQ(manager->Start(), ENGINE_ADD_FAILED);
    EXPECT_EQ(manager->GetState(), NetworkState::Stopped);
    engine->accept = true;
    EXPECT_EQ(manager->Start(), 0);  // and it can be started again
}

TEST_F(ManagerTest, RequestsBeforeAuthentication) {
    // Without authentication, flush, HID and framerate return 0 but send nothing, while restart,
    // VR, statistics, bitrate and register return CTRLCHAN_AUTH_FAILED; in each case the request
    // kind count stays at zero.
    StartManager(false);
    struct Case {
        const char* name;
        std::function<int()> call;
        int expected;
        Kind::RequestCase kind;
    };
    const Case cases[] = {
        {"flush", [&] { return manager->Flush(); }, 0, Kind::kFlush},
        {"hid", [&] { return manager->SetHIDStatus(1, 1, 1); }, 0, Kind::kHid},
        {"framerate", [&] { return manager->SetVideoFramerate(30.0f); }, 0, Kind::kUpdateSession},
        {"restart", [&] { return manager->RestartStreamer(true); }, CTRLCHAN_AUTH_FAILED, Kind::kRestart},
        {"vr", [&] { return manager->InitVR(2); }, CTRLCHAN_AUTH_FAILED, Kind::kInitVR},
        {"statistics", [&] { return manager->GetStatistics({}); }, CTRLCHAN_AUTH_FAILED, Kind::kState},
        {"bitrate", [&] { return manager->SetVideoBitrate(1000, 0, {}); }, CTRLCHAN_AUTH_FAILED, Kind::kUpdateSession},
        {"register", [&] { return manager->RegisterStreaming({}, StreamType::VIDEO, 0, {}); }, CTRLCHAN_AUTH_FAILED,
         Kind::kRegisterSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(channel->Count(c.kind), 0u);
    }
    // Version, encryption and display configuration need no authentication.
    EXPECT_EQ(manager->GetVersion(), 0);
    EXPECT_EQ(manager->Encrypt({std::vector<std::uint8_t>(32, 7), 32, 12, 16}), 0);
    EXPECT_EQ(manager->SetDisplayConfig(0, {}, {}), 0);
    // Exactly three requests means only the three calls after the table reached the channel.
    EXPECT_EQ(channel->sent.size(), 3u);
}

TEST_F(ManagerTest, RefusedHandOverReturnsMessageFailedToSend) {
    StartManager();
    channel->refuse = true;
    // A refused handover is reported only through the return value, and the registration leaves no
    // session behind on output 0.
    EXPECT_EQ(manager->GetVersion(), MESSAGE_FAILED_TO_SEND);
    EXPECT_EQ(manager->RegisterStreaming({}, StreamType::VIDEO, 0, {}), MESSAGE_FAILED_TO_SEND);
    EXPECT_EQ(manager->GetStreamingSessionCount(0), 0u);
    EXPECT_TRUE(Posted<KestroCtrlChanV2RequestFailedEvent>().empty());  // reported once: by the return value
}

TEST_F(ManagerTest, RepliesBecomeEvents) {
    StartManager();
    ASSERT_EQ(manager->GetVersion(), 0);
    // Version 4.2.1 packs into 4 * 1000000 + 2 * 10000 + 1 * 100 = 4020100; clientId 3 comes from
    // the fixture.
    channel->Answer(channel->Last(Kind::kState), [](ControlProto::Reply& r) {
        auto* v = r.mutable_state()->mutable_version();
        v->set_major(4);
        v->set_minor(2);
        v->set_patch(1);
    });
    const auto versions = Posted<KestroCtrlChanV2VersionEvent>();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].version, 4020100u);
    EXPECT_EQ(versions[0].clientId, 3);

    ASSERT_EQ(manager->RestartStreamer(true), 0);
    channel->Answer(channel->Last(Kind::kRestart), [](ControlProto::Reply& r) { r.mutable_restart(); });
    const auto restarts = Posted<KestroAppRestartSentEvent>();
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_TRUE(restarts[0].notify);

    // The request carries permissions 511 unchanged and sets displayclient; the token in the reply
    // arrives in the event as the bytes 't', 'o', 'k'.
    ASSERT_EQ(manager->Authenticate(false, 511, QOZ::SecretBytes({9, 9, 9}), "s", "c", "id"), 0);
    const auto& auth = channel->Last(Kind::kAuthentication).request().authentication();
    EXPECT_EQ(auth.permissions(), 511u);
    EXPECT_TRUE(auth.displayclient());
    channel->Answer(channel->Last(Kind::kAuthentication), [](ControlProto::Reply& r) {
        r.mutable_authentication()->set_streamingtoken("tok");
    });
    const auto auths = Posted<KestroCtrlChanV2AuthEvent>();
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_TRUE(auths[0].authenticated);
    EXPECT_EQ(auths[0].streamingToken.Reveal(), (std::vector<std::uint8_t>{'t', 'o', 'k'}));
}

TEST_F(ManagerTest, FailuresReachTheRequesterOnce) {
    StartManager();
    ASSERT_EQ(manager->GetVersion(), 0);
    // An error reply becomes kControlTaskRejected, and FailAll later fails the pending flush with
    // kControlTaskChannelGone. Each requester gets one failure event, in order, and ExpireOverdue
    // adds none.
    channel->Answer(channel->Last(Kind::kState),
                    [](ControlProto::Reply& r) { r.set_error(ControlProto::Reply_Error_UNKNOWN); });
    ASSERT_EQ(manager->Flush(), 0);
    channel->dispatcher.ExpireOverdue(std::numeric_limits<std::int64_t>::max());  // no deadline in the fake
    channel->dispatcher.FailAll(kControlTaskChannelGone);
    const auto failures = Posted<KestroCtrlChanV2RequestFailedEvent>();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].request, ControlRequestKind::Version);
    EXPECT_EQ(failures[0].code, kControlTaskRejected);
    EXPECT_EQ(failures[1].request, ControlRequestKind::Flush);
    EXPECT_EQ(failures[1].code, kControlTaskChannelGone);
}

TEST_F(ManagerTest, ChannelStoppedClearsAuthentication) {
    StartManager();
    ASSERT_EQ(manager->GetVersion(), 0);
    EXPECT_TRUE(manager->HasAuthenticationResult());
    EXPECT_TRUE(manager->IsChannelTypeSupported(StreamType::VIDEO, ChannelType::UDP));
    EXPECT_FALSE(manager->IsChannelTypeSupportedByAnyStream(ChannelType::QUIC));
    // A Stopped notification clears the authentication result and is posted as notification 13.
    channel->dispatcher.RaiseNotify(ControlNotification::Stopped);
    EXPECT_FALSE(manager->HasAuthenticationResult());
    EXPECT_EQ(Posted<KestroCtrlChanV2NotifyEvent>().back().notification, 13);
}

TEST_F(ManagerTest, RequestContents) {
    StartManager();
    // A value of -1 leaves that lock out of the HID request, so only capslock is sent.
    ASSERT_EQ(manager->SetHIDStatus(-1, 1, -1), 0);
    const auto& hid = channel->Last(Kind::kHid).request().hid();
    EXPECT_FALSE(hid.has_numlock());
    EXPECT_TRUE(hid.has_capslock() && hid.capslock().enabled());
    EXPECT_FALSE(hid.has_scrolllock());

    // These cases show how InitVR maps system to headset: 1 gives 0, 3 gives 2, and 5 gives 0.
    for (auto [system, headset] : {std::pair{1, 0}, std::pair{3, 2}, std::pair{5, 0}}) {
        ASSERT_EQ(manager->InitVR(system), 0);
        EXPECT_EQ(channel->Last(Kind::kInitVR).request().initvr().headset(), headset);
    }

    // With the streamer's capabilities the list of streams stays empty.
    ASSERT_EQ(manager->Encrypt({std::vector<std::uint8_t>(32, 7), 32, 12, 16}), 0);
    EXPECT_EQ(channel->Last(Kind::kEncryption).request().encryption().streams_size(), 0);
    // Once capabilitiesPresent is cleared, the encryption request lists the streams 0, 2, 4, 1
    // explicitly.
    manager->SetAuthenticationResult({}, false, false, false, true, {});
    ASSERT_EQ(manager->Encrypt({std::vector<std::uint8_t>(32, 7), 32, 12, 16}), 0);
    const auto& streams = channel->Last(Kind::kEncryption).request().encryption().streams();
    EXPECT_EQ(std::vector<int>(streams.begin(), streams.end()), (std::vector<int>{0, 2, 4, 1}));
}

TEST_F(ManagerTest, RegistrationStateTable) {
    struct Case {
        const char* name;
        bool granted;
        bool cancel;
        bool stopFirst;
        std::vector<int> results;
        std::size_t registeredEvents;
        std::size_t unregistrations;
        bool sessionLeft;
        State state;
    };
    // Expected outcomes: a grant after cancellation sends one unregistration and leaves the
    // session in WaitingUnregistration without calling the result callback. A grant that arrives
    // after Stop has removed the channel leaves no session and sends nothing.
    const Case cases[] = {
        {"granted", true, false, false, {0}, 1, 0, true, State::Registered},
        {"refused", false, false, false, {0}, 1, 0, false, State::Unregistered},
        {"cancelled, then granted", true, true, false, {}, 0, 1, true, State::WaitingUnregistration},
        // A refusal removes the session before the cancellation is looked at:
        // the caller hears of the refusal as usual.
        {"cancelled, then refused", false, true, false, {0}, 1, 0, false, State::Unregistered},
        {"stopping, then granted", true, false, true, {}, 0, 0, false, State::Unregistered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The new manager starts with the events recorded for earlier cases, so they are cleared
        // here before each case.
        SetUp();
        events.clear();
        StartManager();
        std::vector<int> results;
        const auto request = Register(StreamType::VIDEO, 1, &results);
        // A second registration for the same stream type and output returns 1 and sends no new
        // request.
        EXPECT_EQ(manager->RegisterStreaming({}, StreamType::VIDEO, 1, {}), 1);  // already exists
        EXPECT_EQ(manager->GetStreamingSessionState(StreamType::VIDEO, 1), State::WaitingRegistration);
        if (c.cancel) {
            manager->CancelWaitingRegistrationStreamingSessions();
        }
        if (c.stopFirst) {
            manager->Stop();  // cancels and, with nothing to drain, removes the channel
        }
        Grant(request, c.granted, 77);
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(Posted<KestroCtrlChanV2RegisteredEvent>().size(), c.registeredEvents);
        EXPECT_EQ(channel->Count(Kind::kUnregisterSession), c.unregistrations);
        EXPECT_EQ(manager->GetStreamingSession(StreamType::VIDEO, 1, true) != nullptr, c.sessionLeft);
        EXPECT_EQ(manager->GetStreamingSessionState(StreamType::VIDEO, 1), c.state);
        if (c.unregistrations == 1) {
            // The unregistration takes session id 77 from the late grant and index 1 from the
            // output.
            const auto& stream = channel->Last(Kind::kUnregisterSession).request().unregistersession().streams(0);
            EXPECT_EQ(stream.sessionid(), 77u);
            EXPECT_EQ(stream.index(), 1u);
        }
    }
}

TEST_F(ManagerTest, RegistrationErrorReplyCleansTheTable) {
    StartManager();
    std::vector<int> results;
    const auto request = Register(StreamType::AUDIO, 0, &results);
    // An error reply gives the callback kControlTaskRejected and removes the entry, so the same
    // type and output can register again.
    channel->Answer(request, [](ControlProto::Reply& r) { r.set_error(ControlProto::Reply_Error_UNKNOWN); });
    EXPECT_EQ(results, (std::vector<int>{kControlTaskRejected}));
    EXPECT_EQ(manager->GetStreamingSessionCount(0), 0u);
    Register(StreamType::AUDIO, 0);  // accepted again
}

TEST_F(ManagerTest, UnregistrationOfASessionWithoutIdWaitsForItsGrant) {
    StartManager();
    const auto request = Register(StreamType::VIDEO, 0);
    // A session that has no id yet cannot be unregistered: it goes to Cancelling, and the
    // unregister request goes out once the grant supplies id 5.
    EXPECT_EQ(manager->UnregisterStreaming(StreamType::VIDEO, 0), 0);
    EXPECT_EQ(channel->Count(Kind::kUnregisterSession), 0u);
    EXPECT_EQ(manager->GetStreamingSessionState(StreamType::VIDEO, 0), State::Cancelling);
    Grant(request, true, 5);
    EXPECT_EQ(channel->Count(Kind::kUnregisterSession), 1u);
    EXPECT_EQ(manager->UnregisterStreaming(StreamType::AUDIO, 3), OBJECT_NOT_FOUND);
}

TEST_F(ManagerTest, UnregistrationReplyAndCounts) {
    StartManager();
    Grant(Register(StreamType::VIDEO, 0), true, 10);
    Grant(Register(StreamType::AUDIO, 0), true, 11);
    Grant(Register(StreamType::VIDEO, 1), true, 12);
    // GetStreamingSessionCount(0) counts the video and audio sessions on output 0, which gives 2.
    EXPECT_EQ(manager->GetStreamingSessionCount(0), 2u);
    EXPECT_EQ(manager->GetStreamingSessionCount(State::Registered, 1), 1u);
    ASSERT_EQ(manager->UnregisterStreaming(StreamType::VIDEO, 1), 0);
    EXPECT_EQ(manager->GetStreamingSessionState(StreamType::VIDEO, 1), State::WaitingUnregistration);
    // A reply without index or id: the request's own stand in.
    channel->Answer(channel->Last(Kind::kUnregisterSession), [](ControlProto::Reply& r) {
        r.mutable_unregistersession()->add_streams()->set_streamtype(ControlProto::VIDEO);
    });
    EXPECT_EQ(manager->GetStreamingSessionState(StreamType::VIDEO, 1), State::Unregistered);
    const auto unregistered = Posted<KestroCtrlChanV2UnregisteredEvent>();
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ(unregistered[0].sessionIndex, 1);
    EXPECT_EQ(unregistered[0].sessionId, 12u);
    // Calling the reply handler again for an entry already unregistered leaves output 1 empty.
    manager->OnUnregisterStreamingReply(StreamType::VIDEO, 1);
    EXPECT_EQ(manager->GetStreamingSessionCount(1), 0u);
}

TEST_F(ManagerTest, StopDrainsPendingUnregistrations) {
    struct Case {
        const char* name;
        std::int64_t replyAtMs;  // -1: never
        std::int64_t removedAtMs;
        bool warning;
    };
    // Stop waits for pending unregistrations. With a reply at 120 ms the channel is removed at 150
    // ms; with no reply, removal happens at the 500 ms deadline along with one warning.
    for (const Case& c : {Case{"reply at 120 ms", 120, 150, false}, Case{"no reply", -1, 500, true}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        engine->removed = 0;
        StartManager();
        Grant(Register(StreamType::VIDEO, 0), true, 10);
        ASSERT_EQ(manager->UnregisterStreaming(StreamType::VIDEO, 0), 0);
        const auto request = channel->Last(Kind::kUnregisterSession);
        const std::string log = KestroTest::CaptureLog([&] {
            const std::int64_t start = loop->Now();
            EXPECT_EQ(manager->Stop(), 0);
            EXPECT_EQ(engine->removed, 0);
            std::int64_t removedAt = -1;
            // The loop moves in 10 ms steps, at most 60 of them (600 ms), and stops once the
            // engine has removed the channel.
            for (int step = 0; step < 60 && removedAt < 0; ++step) {
                loop->AdvanceBy(10);
                if (loop->Now() - start == c.replyAtMs) {
                    channel->Answer(request, [](ControlProto::Reply& r) {
                        r.mutable_unregistersession()->add_streams()->set_streamtype(ControlProto::VIDEO);
                    });
                }
                if (engine->removed == 1) {
                    removedAt = loop->Now() - start;
                }
            }
            EXPECT_EQ(removedAt, c.removedAtMs);
        });
        std::size_t warnings = 0;
        for (std::size_t at = 0; (at = log.find("Stop drain deadline reached", at)) != std::string::npos; ++at) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.warning ? 1u : 0u);
        // Both cases must end with draining over and no timer left alive.
        EXPECT_FALSE(manager->IsDraining());
        EXPECT_EQ(loop->LiveTimerCount(), 0u);
    }
}

TEST_F(ManagerTest, StopWithoutPendingUnregistrationRemovesAtOnce) {
    StartManager();
    // A registration still waiting for its grant is cancelled and the channel is removed at once,
    // with no drain timer.
    Register(StreamType::VIDEO, 0);  // waiting for its grant: cancelled, not awaited
    EXPECT_EQ(manager->Stop(), 0);
    EXPECT_EQ(engine->removed, 1);
    EXPECT_EQ(loop->LiveTimerCount(), 0u);
    EXPECT_EQ(manager->GetStreamingSessionState(StreamType::VIDEO, 0), State::Cancelling);
    // After the channel is removed, a second Stop finds no channel.
    EXPECT_EQ(manager->Stop(), CHANNEL_INVALID);
}

Settings::ScreenConfiguration Mode(std::uint64_t w, std::uint64_t h, float rate) {
    Settings::ScreenConfiguration c;
    c.width = w;
    c.height = h;
    c.rate = rate;
    return c;
}

// Expected behaviour: modes are ordered by size, largest first. For the same size, a rate within
// 0.1 of a rate already kept is dropped. NaN, negative and infinite rates are dropped. An empty
// list stays empty.
TEST(SortAndFilter, Table) {
    using List = std::vector<std::tuple<std::uint64_t, std::uint64_t, float>>;
    struct Case {
        const char* name;
        List input;
        List expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"59.94 within 0.1 of 60", {{1920, 1080, 60.0f}, {1920, 1080, 59.94f}, {1920, 1080, 30.0f}},
         {{1920, 1080, 60.0f}, {1920, 1080, 30.0f}}},
        {"compared with the kept one", {{1920, 1080, 59.9f}, {1920, 1080, 60.0f}, {1920, 1080, 59.95f}},
         {{1920, 1080, 60.0f}}},
        {"sizes first",
         {{1920, 1080, 60.0f}, {2560, 1440, 60.0f}, {1920, 1080, 59.95f}, {1280, 720, 60.0f}},
         {{2560, 1440, 60.0f}, {1920, 1080, 60.0f}, {1280, 720, 60.0f}}},
        {"unusable rates dropped",
         {{1920, 1080, nan}, {1280, 720, -1.0f}, {1920, 1080, 60.0f}, {800, 600, std::numeric_limits<float>::infinity()}},
         {{1920, 1080, 60.0f}}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Settings::ScreenConfiguration> list;
        for (auto [w, h, r] : c.input) {
            list.push_back(Mode(w, h, r));
        }
        CtrlChanV2Manager::SortAndFilter(list);
        List got;
        for (const auto& m : list) {
            got.emplace_back(m.width, m.height, m.rate);
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ManagerTest, DisplayConfigurationReplyAndMetrics) {
    StartManager();
    // A 128-byte EDID that begins with the standard 8-byte header, so the serial blanking applies
    // to it.
    std::vector<std::uint8_t> edid(128, 0x11);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    ASSERT_EQ(manager->SetDisplayConfig(2, edid, Mode(3840, 2160, 60.0f)), 0);
    channel->Answer(channel->Last(Kind::kDisplayConfig), [](ControlProto::Reply& r) {
        auto* d = r.mutable_displayconfig();
        d->set_status(ControlProto::Reply_DisplayConfig_Status_EDID_ERROR_UNKNOWN);
        d->mutable_resolution()->set_width(1920);
        d->mutable_resolution()->set_height(1080);
        d->mutable_resolution()->set_frequency(60.0f);
        for (float rate : {60.0f, 59.95f}) {
            auto* mode = d->add_resolutions();
            mode->set_width(1920);
            mode->set_height(1080);
            mode->set_frequency(rate);
        }
    });
    // The EDID error status produces one resolution_not_accepted metric that carries the requested
    // width, 3840, and the sink's metadata.
    ASSERT_EQ(metrics->sent.size(), 1u);
    EXPECT_EQ(metrics->sent[0].first, "resolution_not_accepted");
    const auto& values = metrics->sent[0].second["values"];
    EXPECT_EQ(values["width"], 3840);
    EXPECT_EQ(metrics->sent[0].second["metadata"]["session_id"], "s1");
    // The serial number never leaves in the metric.
    std::vector<std::uint8_t> blanked = QOZ::BlankEdidSerial(edid);
    // The EDID in the metric is base64 of the blanked copy, whose byte 12 (the first serial byte)
    // is zero.
    EXPECT_EQ(values["edid"], KestroUtils::Base64Encode(blanked));
    EXPECT_EQ(blanked[12], 0);
    const auto set = Posted<KestroCtrlChanV2DisplayConfigSetEvent>();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].outputId, 2);
    const auto lists = Posted<KestroDisplayListResolutionChangedEvent>();
    ASSERT_EQ(lists.size(), 1u);
    // The reply's modes at 60 and 59.95 Hz differ by less than 0.1, so the posted list holds one
    // configuration.
    EXPECT_EQ(lists[0].configurations.size(), 1u);
    EXPECT_EQ(Posted<KestroDisplayResolutionChangedEvent>().size(), 1u);
}

TEST_F(ManagerTest, AnInvalidAnnouncedResolutionSendsAMetricAndStillPosts) {
    StartManager();
    ControlProto::Message announcement;
    auto* entry = announcement.mutable_request()->mutable_notifyresolution()->add_displays();
    entry->set_screenindex(0);
    entry->mutable_resolution()->set_width(1920);
    entry->mutable_resolution()->set_height(1080);
    // The announced resolution has no frequency. It is reported as invalid_vm_resolution, but the
    // resolution change is still posted.
    channel->dispatcher.OnCtrlMessageReceived(announcement);
    ASSERT_EQ(metrics->sent.size(), 1u);
    EXPECT_EQ(metrics->sent[0].first, "invalid_vm_resolution");
    EXPECT_EQ(Posted<KestroDisplayResolutionChangedEvent>().size(), 1u);
}

TEST_F(ManagerTest, BitrateAndFramerateUpdates) {
    StartManager();
    // Before any session exists the bitrate call returns CTRLCHAN_SESSION_NOT_STARTED, and so does
    // a session without an id; an output with no session at all returns 0 and sends nothing.
    EXPECT_EQ(manager->SetVideoBitrate(5000000, 0, {}), CTRLCHAN_SESSION_NOT_STARTED);
    Grant(Register(StreamType::VIDEO, 0), true, 40);
    Register(StreamType::VIDEO, 1);  // no id yet
    EXPECT_EQ(manager->SetVideoBitrate(5000000, 1, {}), CTRLCHAN_SESSION_NOT_STARTED);
    EXPECT_EQ(manager->SetVideoBitrate(5000000, 7, {}), 0);
    EXPECT_EQ(channel->Count(Kind::kUpdateSession), 0u);

    std::vector<int> results;
    ASSERT_EQ(manager->SetVideoBitrate(5000000, 0,
                                       [&](std::uint32_t, std::uint8_t, int code) { results.push_back(code); }),
              0);
    const auto& update = channel->Last(Kind::kUpdateSession).request().updatesession().video();
    EXPECT_EQ(update.sessionid(), 40u);
    EXPECT_EQ(update.maxbitrate(), 5000000u);
    // The bitrate callback receives the failure code when the channel fails the task.
    channel->dispatcher.FailAll(kControlTaskChannelGone);
    EXPECT_EQ(results, (std::vector<int>{kControlTaskChannelGone}));

    EXPECT_EQ(manager->SetVideoFramerate(30.0f), 0);
    // The two updates are the earlier bitrate update and one framerate update for output 0, the
    // only session with an id.
    EXPECT_EQ(channel->Count(Kind::kUpdateSession), 2u);  // only the session with an id
}

TEST(BlankEdidSerial, OnlyTheSerialChanges) {
    std::vector<std::uint8_t> edid(128, 0x41);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    // A display descriptor at offset 72 with tag 0xFF holds the serial text in bytes 77 to 89;
    // bytes 12 to 15 are the numeric serial. No other byte may change.
    const std::uint8_t serialDescriptor[] = {0, 0, 0, 0xFF, 0};
    std::copy(std::begin(serialDescriptor), std::end(serialDescriptor), edid.begin() + 72);
    const auto blanked = QOZ::BlankEdidSerial(edid);
    for (std::size_t i = 0; i < edid.size(); ++i) {
        const bool serial = (i >= 12 && i < 16) || (i >= 77 && i < 90);
        EXPECT_EQ(blanked[i] != edid[i], serial) << i;
    }
    // Input too short to be an EDID comes back unchanged.
    EXPECT_EQ(QOZ::BlankEdidSerial({1, 2, 3}), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
