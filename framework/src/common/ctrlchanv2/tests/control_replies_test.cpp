// Reading the streamer's replies and notifications into engine values.
#include <gtest/gtest.h>

#include <initializer_list>

#include "testing/log_capture.h"
#include "ctrlchanv2/control_notifications.h"
#include "ctrlchanv2/control_replies.h"

namespace {

// Same byte builder as in the message checks: each int is cast to one char.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) {
        bytes += static_cast<char>(v);
    }
    return bytes;
}

// The version is compared as three separate numbers: every major of 2 or more passes and every
// major below 2 fails, whatever its minor and patch.
TEST(VersionReply, ComparedNumberByNumber) {
    struct Case {
        uint32_t major, minor, patch;
        bool supported;
    };
    const Case cases[] = {
        {0, 0, 0, false},
        {1, 99, 99, false},
        // Folded into one integer these would pass for 2.0.0 or wrap around.
        {1, 100, 0, false},
        {1, 4294967295u, 4294967295u, false},
        {2, 0, 0, true},
        {2, 0, 1, true},
        {4295, 0, 0, true},
        {4294967295u, 0, 0, true},
    };
    for (const auto& c : cases) {
        ControlProto::Reply_State_Version wire;
        wire.set_major(c.major);
        wire.set_minor(c.minor);
        wire.set_patch(c.patch);
        const auto version = ReadVersion(wire);
        EXPECT_EQ(version, (StreamerVersion{c.major, c.minor, c.patch}));
        EXPECT_EQ(IsStreamerVersionSupported(version), c.supported)
            << c.major << "." << c.minor << "." << c.patch;
    }
    // 4295.0.0 combines to 4295000000, which is past the uint32_t maximum of 4294967295, so
    // Combined must return a wider type.
    EXPECT_EQ((StreamerVersion{2, 1, 3}).Combined(), 2010300u);
    EXPECT_EQ((StreamerVersion{4295, 0, 0}).Combined(), 4295000000u);
}

TEST(StatisticsReply, EveryFieldLandsInItsMember) {
    ControlProto::Reply_State_Statistics wire;
    auto* g = wire.mutable_general();
    // Every field gets a distinct value, so a member filled from the wrong field shows up.
    g->set_ping(1), g->set_bitrateserver(2), g->set_bitrateclient(3), g->set_packetloss(4);
    auto* v = wire.mutable_video();
    v->set_acquisitionfpsproxy(11), v->set_bitrate(12), v->set_packetloss(13), v->set_acquisitiondelay(14);
    v->set_encodingdelay(15), v->set_totaldatasent(0x1234567890ull), v->set_encodingfpsproxy(17);
    auto* a = wire.mutable_audio();
    a->set_fps(21), a->set_bitrate(22), a->set_packetloss(23), a->set_acquisitiondelay(24),
        a->set_encodingdelay(25);
    auto* i = wire.mutable_input();
    i->set_fps(31), i->set_bitrate(32), i->set_packetloss(33), i->set_injectiondelay(34);
    auto* c = wire.mutable_cursor();
    c->set_fps(41), c->set_bitrate(42);

    QuendorStats expected;
    expected.general = {1, 2, 3, 4};
    // The order here is the struct's member order, not the order of the setters: the encoding
    // frame rate comes second, after the acquisition frame rate.
    expected.video = {11, 17, 12, 13, 14, 15, 0x1234567890ull};
    expected.audio = {21, 22, 23, 24, 25};
    expected.input = {31, 32, 33, 34};
    expected.cursor = {41, 42};
    EXPECT_EQ(ReadStatistics(wire), expected);
    // An empty message reads as a default-constructed QuendorStats.
    EXPECT_EQ(ReadStatistics(ControlProto::Reply_State_Statistics()), QuendorStats());
}

TEST(AuthenticationReply, Fields) {
    ControlProto::Reply_Authentication empty;
    auto result = ReadAuthentication(empty);
    // A reply with nothing set counts as authenticated and is flagged empty.
    EXPECT_TRUE(result.authenticated);
    EXPECT_TRUE(result.empty);
    EXPECT_TRUE(result.streamingToken.empty());
    EXPECT_FALSE(result.chachaOffered);
    EXPECT_FALSE(result.capabilities.present);

    ControlProto::Reply_Authentication refused;
    refused.set_status(ControlProto::Reply_Authentication_Status_NETWORK);
    result = ReadAuthentication(refused);
    EXPECT_FALSE(result.authenticated);
    EXPECT_FALSE(result.empty);
    // A refusal keeps the raw status number, 2 for NETWORK.
    EXPECT_EQ(result.status, 2);

    struct Case {
        std::string encryptionTypes;  // field 3 as it appears on the wire
        bool chacha;
    };
    // ChaCha counts as offered only when scheme value 1 is listed, whether packed or unpacked;
    // unknown values such as 5 and 2 are ignored.
    const Case cases[] = {
        {Bytes({0x1A, 0x01, 0x00}), false},        // only NONE
        {Bytes({0x1A, 0x02, 0x00, 0x01}), true},   // packed
        {Bytes({0x18, 0x00, 0x18, 0x01}), true},   // unpacked
        {Bytes({0x1A, 0x02, 0x05, 0x02}), false},  // unknown schemes
    };
    for (const auto& c : cases) {
        ControlProto::Reply_Authentication reply;
        // The prefix sets the streaming token to bytes 0x00 0xFF, so the token is present in every
        // case.
        ASSERT_TRUE(reply.ParseFromString(Bytes({0x12, 0x02, 0x00, 0xFF}) + c.encryptionTypes));
        result = ReadAuthentication(reply);
        EXPECT_EQ(result.chachaOffered, c.chacha);
        EXPECT_EQ(result.streamingToken, (std::vector<uint8_t>{0x00, 0xFF}));
        EXPECT_TRUE(result.authenticated);
        EXPECT_FALSE(result.empty);
    }
}

// All ten engine values, including UNDEFINED and MAX_VALUE; the defaults must give each one an
// entry.
const StreamType kAllStreamTypes[] = {
    StreamType::UNDEFINED,    StreamType::VIDEO,     StreamType::AUDIO,      StreamType::INPUT,
    StreamType::CURSOR,       StreamType::MICRO,     StreamType::CONTROLLER, StreamType::CLIPBOARD,
    StreamType::FILETRANSFER, StreamType::MAX_VALUE,
};

TEST(Capabilities, DefaultsWithoutCapabilitiesOrStreaming) {
    const std::set<ChannelType> udpTcp{ChannelType::UDP, ChannelType::TCP};
    ControlProto::Capabilities withoutStreaming;
    const ControlProto::Capabilities* inputs[] = {nullptr, &withoutStreaming};
    // A null pointer and capabilities without a streaming part give the same defaults, and only
    // present differs: no TLS, no spare capability, multiscreen on, and UDP plus TCP for every
    // kind.
    for (const ControlProto::Capabilities* wire : inputs) {
        const auto caps = ReadCapabilities(wire);
        EXPECT_EQ(caps.present, wire != nullptr);
        EXPECT_FALSE(caps.tlsSupported);
        EXPECT_FALSE(caps.spareCapability);
        EXPECT_TRUE(caps.multiscreen);
        EXPECT_EQ(caps.channelTypes.size(), 10u);
        for (StreamType type : kAllStreamTypes) {
            EXPECT_EQ(caps.channelTypes.at(type), udpTcp);
        }
    }
}

TEST(Capabilities, StreamerFlagsAndTransports) {
    ControlProto::Capabilities wire;
    auto* streaming = wire.mutable_streaming();
    streaming->set_tlssupported(true);
    streaming->set_sparecapability(true);
    streaming->set_multiscreen(false);
    // Appends one entry for a kind with the listed network types, which may be empty or repeated.
    auto add = [streaming](int kind, std::initializer_list<int> types) {
        auto* entry = streaming->add_channelnetworktypes();
        entry->set_streamkind(static_cast<ControlProto::StreamKind>(kind));
        for (int t : types) {
            entry->add_networktypes(
                static_cast<ControlProto::RegisterSession_StreamingProtocol_NetworkType>(t));
        }
    };
    // Wire network types 0, 1 and 2 are UDP, TCP and QUIC; a non-empty list replaces the default
    // set for its kind.
    add(ControlProto::INPUT, {2});
    // An empty list leaves CURSOR at the UDP and TCP default.
    add(ControlProto::CURSOR, {});
    // Two entries for one kind add up, and the repeated QUIC collapses in the set, giving QUIC and
    // TCP.
    add(ControlProto::CONTROLLER, {2, 2});
    add(ControlProto::CONTROLLER, {1});
    add(9, {2});                        // unknown kind: filed under UNDEFINED
    add(ControlProto::CLIPBOARD, {7});  // unknown transport counts as UDP

    const auto caps = ReadCapabilities(&wire);
    EXPECT_TRUE(caps.present);
    EXPECT_TRUE(caps.tlsSupported);
    EXPECT_TRUE(caps.spareCapability);
    EXPECT_FALSE(caps.multiscreen);
    using S = std::set<ChannelType>;
    EXPECT_EQ(caps.channelTypes.at(StreamType::INPUT), S{ChannelType::QUIC});
    EXPECT_EQ(caps.channelTypes.at(StreamType::CURSOR), (S{ChannelType::UDP, ChannelType::TCP}));
    EXPECT_EQ(caps.channelTypes.at(StreamType::CONTROLLER), (S{ChannelType::QUIC, ChannelType::TCP}));
    EXPECT_EQ(caps.channelTypes.at(StreamType::UNDEFINED), S{ChannelType::QUIC});
    EXPECT_EQ(caps.channelTypes.at(StreamType::CLIPBOARD), S{ChannelType::UDP});
    EXPECT_EQ(caps.channelTypes.at(StreamType::VIDEO), (S{ChannelType::UDP, ChannelType::TCP}));

    streaming->clear_multiscreen();
    // A cleared multiscreen field reads as true, like a missing streaming part.
    EXPECT_TRUE(ReadCapabilities(&wire).multiscreen);
}

TEST(HidReply, OnlyPresentAndEnabledLocksAreOn) {
    ControlProto::HID hid;
    // A lock counts as on only if its message is present and enabled is set; capslock present but
    // unset stays off.
    EXPECT_EQ(ReadHid(hid), (HidStatus{false, false, false}));
    hid.mutable_numlock()->set_enabled(true);
    hid.mutable_capslock();
    EXPECT_EQ(ReadHid(hid), (HidStatus{false, true, false}));
    hid.mutable_scrolllock()->set_enabled(true);
    hid.mutable_capslock()->set_enabled(true);
    EXPECT_EQ(ReadHid(hid), (HidStatus{true, true, true}));
}

TEST(UnregisterReply, EntriesFallBackOnTheRequest) {
    ControlProto::Reply_UnregisterSession reply;
    // Adds one stream entry; when index is nullopt the field is left unset.
    auto add = [&reply](int kind, uint32_t sessionId, std::optional<uint32_t> index) {
        auto* stream = reply.add_streams();
        stream->set_streamtype(static_cast<ControlProto::StreamKind>(kind));
        stream->set_sessionid(sessionId);
        stream->set_status(ControlProto::Reply_UnregisterSession_UnregisterStream_Status_NOK);
        if (index) {
            stream->set_index(*index);
        }
    };
    add(ControlProto::VIDEO, 4, 0);
    // Session id 0 and a missing index are filled from the request's values, 9 and 3.
    add(ControlProto::AUDIO, 0, std::nullopt);
    add(12, 5, 255);
    // Indexes run from 0 to 255, so 256 names no output and that entry is dropped.
    add(ControlProto::VIDEO, 6, 256);  // no such output: left out
    const auto streams = ReadUnregisterSession(reply, 9, 3);
    const std::vector<UnregisteredStream> expected = {
        {StreamType::VIDEO, 4, 0},
        {StreamType::AUDIO, 9, 3},
        {StreamType::UNDEFINED, 5, 255},
    };
    EXPECT_EQ(streams, expected);
    // An empty reply gives an empty list; no entry is made up from the request's values.
    EXPECT_TRUE(ReadUnregisterSession(ControlProto::Reply_UnregisterSession(), 1, 1).empty());
}

TEST(DisplayConfigReply, StatusConfigurationAndModes) {
    struct Case {
        int status;
        DisplayConfigStatus expected;
    };
    // Status numbers map as in ToDisplayConfigStatus: 0 to 2 are known, and 3, 7 and -1 become
    // UnknownError.
    for (const auto& c :
         {Case{0, DisplayConfigStatus::Ok}, Case{1, DisplayConfigStatus::GameRunning},
          Case{2, DisplayConfigStatus::OobeRunning}, Case{3, DisplayConfigStatus::UnknownError},
          Case{7, DisplayConfigStatus::UnknownError}, Case{-1, DisplayConfigStatus::UnknownError}}) {
        ControlProto::Reply_DisplayConfig reply;
        reply.set_status(static_cast<ControlProto::Reply_DisplayConfig_Status>(c.status));
        EXPECT_EQ(ReadDisplayConfig(reply).status, c.expected) << c.status;
    }

    ControlProto::Reply_DisplayConfig reply;
    // A width past the int32 range is kept as unsigned; rotation 5 is unknown and reads as 0; the
    // reply carries no physical size, which stays 0.
    reply.mutable_resolution()->set_width(4000000000u);
    reply.mutable_resolution()->set_height(1080);
    reply.mutable_resolution()->set_frequency(59.94f);
    reply.mutable_position()->set_posx(-5);
    reply.mutable_position()->set_posy(7);
    reply.mutable_position()->set_scaling(1.25f);
    reply.mutable_position()->set_rotation(static_cast<ControlProto::Position_Rotation>(5));
    auto* mode = reply.add_resolutions();
    mode->set_width(800), mode->set_height(600), mode->set_frequency(75.0f);
    const auto result = ReadDisplayConfig(reply);
    EXPECT_EQ(result.applied.width, 4000000000u);
    EXPECT_EQ(result.applied.height, 1080u);
    EXPECT_FLOAT_EQ(result.applied.rate, 59.94f);
    EXPECT_EQ(result.applied.posX, -5);
    EXPECT_EQ(result.applied.posY, 7);
    EXPECT_FLOAT_EQ(result.applied.scaling, 1.25f);
    EXPECT_EQ(result.applied.rotation, 0);
    EXPECT_EQ(result.applied.physicalSize.width, 0u);
    EXPECT_EQ(result.available, (std::vector<DisplayResolution>{{800, 600, 75.0f}}));

    // Missing parts read as zeros, scaling included.
    const auto bare = ReadDisplayConfig(ControlProto::Reply_DisplayConfig());
    EXPECT_EQ(bare.applied.width, 0u);
    EXPECT_EQ(bare.applied.scaling, 0.0f);
    EXPECT_TRUE(bare.available.empty());
}

// Only a 32-byte key with nonce 12 and tag 16 is accepted, or no key at all, in which case the
// sizes are not checked.
TEST(EncryptionReply, OnlyTheCipherSizesAreAccepted) {
    struct Case {
        const char* what;
        size_t keySize;
        uint32_t nonce, tag;
        bool accepted;
    };
    const Case cases[] = {
        {"cipher sizes", 32, 12, 16, true},
        {"no key", 0, 0, 0, true},
        {"no key, odd sizes", 0, 70000, 1, true},
        {"short key", 16, 12, 16, false},
        {"long key", 33, 12, 16, false},
        {"nonce wraps to 12 in 16 bits", 32, 65536 + 12, 16, false},
        {"tag 0", 32, 12, 0, false},
        {"nonce 24", 32, 24, 16, false},
    };
    for (const auto& c : cases) {
        ControlProto::Encryption wire;
        // The key length field is ignored; the size comes from the key bytes themselves.
        wire.set_keylength(99);  // never read
        wire.set_key(std::string(c.keySize, 'k'));
        wire.set_noncelength(c.nonce);
        wire.set_taglength(c.tag);
        const auto result = ReadEncryption(wire);
        ASSERT_EQ(result.has_value(), c.accepted) << c.what;
        if (result && c.keySize != 0) {
            // An accepted key comes back with nonce 12, tag 16 and the same 32 bytes.
            EXPECT_EQ(*result, (ReceiveEncryption{12, 16, std::vector<uint8_t>(32, 'k')}));
        } else if (result) {
            EXPECT_TRUE(result->key.empty()) << c.what;
        }
    }
}

TEST(InitVRStatusReply, CodesAndUnknownValues) {
    for (int code : {0, 1, 5, 10}) {
        ControlProto::Reply_InitVRStatus reply;
        reply.set_status(static_cast<ControlProto::Reply_InitVRStatus_Status>(code));
        EXPECT_EQ(ReadInitVRStatus(reply), static_cast<InitVRStatusReturnCode>(code));
    }
    // 11 and negative codes become UnknownError, as with ToReturnCode.
    for (int code : {11, -3}) {
        ControlProto::Reply_InitVRStatus reply;
        reply.set_status(static_cast<ControlProto::Reply_InitVRStatus_Status>(code));
        EXPECT_EQ(ReadInitVRStatus(reply), InitVRStatusReturnCode::UnknownError);
    }
}

TEST(UpdateSessionReply, VideoPart) {
    // The video part reads as present only when the reply sets its video message.
    EXPECT_FALSE(ReadUpdateSession(ControlProto::UpdateSession()).video.present);
    ControlProto::UpdateSession reply;
    reply.mutable_video()->set_sessionid(3);
    reply.mutable_video()->set_maxbitrate(8000000);
    reply.mutable_video()->set_framerate(30.0f);
    const auto session = ReadUpdateSession(reply);
    EXPECT_TRUE(session.video.present);
    EXPECT_EQ(session.video.sessionId, 3u);
    EXPECT_EQ(session.video.maxBitrate, 8000000u);
    EXPECT_EQ(session.video.frameRate, 30.0f);
}

TEST(Notifications, DownChannels) {
    ControlProto::Request_Notify notify;
    notify.set_type(ControlProto::Request_Notify_Type_CHANNEL_DOWN);
    // A CHANNEL_DOWN notice with no kinds and no channels gives an empty list.
    EXPECT_TRUE(ReadDownChannels(notify).empty());

    notify.add_streamkinds(ControlProto::AUDIO);
    notify.add_streamkinds(static_cast<ControlProto::StreamKind>(9));
    // Bare kinds carry session id -1; the unknown kind 9 reads as UNDEFINED.
    EXPECT_EQ(ReadDownChannels(notify),
              (std::vector<DownChannel>{{StreamType::AUDIO, -1}, {StreamType::UNDEFINED, -1}}));

    auto* channel = notify.add_channels();
    channel->set_type(ControlProto::MICRO);
    // 4294967295 must come back as itself, not collapse into the -1 marker.
    channel->set_sessionid(4294967295u);
    channel = notify.add_channels();
    channel->set_type(static_cast<ControlProto::StreamKind>(9));
    channel->set_sessionid(2);
    // The listed channels win over the bare kinds.
    EXPECT_EQ(ReadDownChannels(notify),
              (std::vector<DownChannel>{{StreamType::MICRO, 4294967295}, {StreamType::UNDEFINED, 2}}));
}

TEST(Notifications, ResolutionChanges) {
    ControlProto::Request_NotifyResolution notify;
    auto* first = notify.add_displays();
    first->set_screenindex(1);
    first->mutable_resolution()->set_width(2560);
    first->mutable_resolution()->set_height(1440);
    first->mutable_resolution()->set_frequency(144.0f);
    first->mutable_position()->set_rotation(ControlProto::Position_Rotation_ROT_270);
    first->mutable_position()->set_scaling(2.0f);
    auto* mode = first->add_resolutions();
    mode->set_width(1280), mode->set_height(720), mode->set_frequency(60.0f);
    auto* second = notify.add_displays();
    second->set_screenindex(0);
    second->mutable_resolution()->set_width(800);

    // The active mode takes rotation ROT_270 as 3; available modes carry only a resolution and
    // read with scaling 1, position 0 and rotation 0.
    const auto screens = ReadNotifyResolution(notify);
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].screenIndex, 1u);
    EXPECT_EQ(screens[0].active.width, 2560u);
    EXPECT_EQ(screens[0].active.rate, 144.0f);
    EXPECT_EQ(screens[0].active.rotation, 3);
    EXPECT_EQ(screens[0].active.scaling, 2.0f);
    ASSERT_EQ(screens[0].available.size(), 1u);
    EXPECT_EQ(screens[0].available[0].width, 1280u);
    EXPECT_EQ(screens[0].available[0].scaling, 1.0f);
    EXPECT_EQ(screens[0].available[0].posX, 0);
    EXPECT_EQ(screens[0].available[0].rotation, 0);
    // Without a position: 0,0 with scaling 0.
    EXPECT_EQ(screens[1].active.width, 800u);
    // A display without a position reads as 0,0 with scaling 0, unlike its available modes.
    EXPECT_EQ(screens[1].active.scaling, 0.0f);
    EXPECT_EQ(screens[1].active.posX, 0);
}

TEST(Notifications, VideoCommandIndexMustNameAnOutput) {
    ControlProto::Request_NotifyVideoCommand notify;
    notify.set_index(255);
    notify.set_bitrate(20000000);
    notify.set_framerate(59.5f);
    auto rates = ReadNotifyVideoCommand(notify);
    ASSERT_TRUE(rates.has_value());
    EXPECT_EQ(rates->index, 255);
    EXPECT_EQ(rates->bitrate, 20000000u);
    EXPECT_EQ(rates->frameRate, 59.5f);
    // 257 would otherwise change the rates of output 1.
    notify.set_index(257);
    // The index is checked at full width, not cut to 8 bits, so 257 is refused.
    EXPECT_FALSE(ReadNotifyVideoCommand(notify).has_value());
}

TEST(Notifications, VRStepsArePlusOneAndEachIsLogged) {
    const char* lines[] = {
        "ctrlchanv2: VR Starting Steam",    "ctrlchanv2: VR Waiting for Steam active user",
        "ctrlchanv2: VR Starting SteamVR", "ctrlchanv2: VR Starting proxy",
        "ctrlchanv2: VR proxy started",
    };
    // Protocol steps 0 to 4 become engine values 1 to 5, each logging its own line; -1 and 5 to 7
    // give nothing and log the unexpected-type line.
    for (int step = -1; step <= 7; ++step) {
        ControlProto::Request_NotifyVR notify;
        notify.set_type(static_cast<ControlProto::Request_NotifyVR_Type>(step));
        std::optional<ControlNotificationVR> value;
        const std::string log = KestroTest::CaptureLog([&] { value = ReadNotifyVR(notify); });
        if (step >= 0 && step <= 4) {
            ASSERT_TRUE(value.has_value()) << step;
            EXPECT_EQ(static_cast<int>(*value), step + 1);
            EXPECT_NE(log.find(lines[step]), std::string::npos) << log;
            EXPECT_EQ(log.find("unexpected"), std::string::npos) << log;
        } else {
            EXPECT_FALSE(value.has_value()) << step;
            EXPECT_NE(log.find("ctrlchanv2: unexpected NotifyVR message type"), std::string::npos) << log;
        }
    }
}

TEST(Notifications, FileTransferPathsKeepTheirOrder) {
    ControlProto::Request_NotifyFileTransfer notify;
    notify.add_paths("C:\\Users\\a.txt");
    notify.add_paths("/b/c\\d");
    // Paths keep their order and their separators exactly as sent.
    EXPECT_EQ(ReadNotifyFileTransfer(notify), (std::vector<std::string>{"C:\\Users\\a.txt", "/b/c\\d"}));
}

}  // namespace
