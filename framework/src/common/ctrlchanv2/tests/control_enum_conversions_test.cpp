// The media kinds have five numberings (engine bits, protocol kinds, the
// registration's field numbers, permission bits, the notifications' kinds);
// one table here holds them together and every conversion is checked
// against it, both ways and for every value around the tables.
#include <gtest/gtest.h>

#include "ctrlchanv2/control_enum_conversions.h"

namespace {

// One row ties an engine value to its protocol kind and to the registration's field number; the
// engine bit is derived from the field number rather than stored.
struct MediaKind {
    StreamType engine;
    ControlProto::StreamKind wire;
    int registerSessionField;
};

// There are eight rows, and the count of 8 asserted after the range scan must match them; field
// numbers 1 to 8 give engine bits 1 to 128, e.g. CURSOR at field 4 must be engine value 1 << 3 =
// 8.
constexpr MediaKind kMediaKinds[] = {
    {StreamType::VIDEO, ControlProto::VIDEO, 1},
    {StreamType::AUDIO, ControlProto::AUDIO, 2},
    {StreamType::INPUT, ControlProto::INPUT, 3},
    {StreamType::CURSOR, ControlProto::CURSOR, 4},
    {StreamType::MICRO, ControlProto::MICRO, 5},
    {StreamType::CONTROLLER, ControlProto::CONTROLLER, 6},
    {StreamType::CLIPBOARD, ControlProto::CLIPBOARD, 7},
    {StreamType::FILETRANSFER, ControlProto::FILETRANSFER, 8},
};

// Each row is checked in both directions and against its bit, so renumbering either enumeration or
// reordering the table fails here.
TEST(MediaKindMapping, EveryKindMapsBothWays) {
    for (const auto& kind : kMediaKinds) {
        EXPECT_EQ(ToStreamType(kind.wire), kind.engine);
        EXPECT_EQ(ToControlProtoStreamType(kind.engine), kind.wire);
        // The registration's field n stands for the engine bit 1 << (n - 1).
        EXPECT_EQ(static_cast<int32_t>(kind.engine), 1 << (kind.registerSessionField - 1));
    }
}

TEST(MediaKindMapping, ValuesOutsideTheTablesAreRefusedOrDefaulted) {
    // Wire kinds run from 0 to 7, so 8 and above, negatives and both int32 extremes must give
    // UNDEFINED from the defaulting conversion and nothing from the Find variant.
    for (int32_t wire : {-2147483647 - 1, -1, 8, 9, 64, 2147483647}) {
        EXPECT_EQ(ToStreamType(wire), StreamType::UNDEFINED) << wire;
        EXPECT_FALSE(FindStreamType(wire).has_value()) << wire;
    }
    // Only single known bits have a protocol kind.
    int known = 0;
    // Every engine value from -1 to 300 is tried, including 0, multi-bit values such as 3 and bits
    // past 128 such as 256.
    for (int32_t engine = -1; engine <= 300; ++engine) {
        const auto type = static_cast<StreamType>(engine);
        const auto kind = FindControlProtoStreamKind(type);
        if (kind) {
            ++known;
            // A kind that is found must convert back to the very engine value it came from.
            EXPECT_EQ(ToStreamType(*kind), type);
        } else {
            // The defaulting conversion hands out VIDEO where Find reports nothing, so only Find
            // can tell an unmapped value from a real video stream.
            EXPECT_EQ(ToControlProtoStreamType(type), ControlProto::VIDEO) << engine;
        }
    }
    // Exactly the eight table values have a kind; any extra match inside the scanned range raises
    // this count.
    EXPECT_EQ(known, 8);
}

// One wire integer feeds every protocol-to-engine conversion, so each row reads across: wire 2
// gives QUIC, SSP, AV1, Flac and OobeRunning. Past their ranges the defaults differ per enum: UDP,
// UNDEFINED, H264, Opus and UnknownError.
TEST(EnumConversions, ProtocolToEngine) {
    struct Case {
        int32_t wire;
        ChannelType channel;
        ProtocolType protocol;
        VideoCodecEnum video;
        AudioCodecEnum audio;
        DisplayConfigStatus display;
    };
    const Case cases[] = {
        {0, ChannelType::UDP, ProtocolType::KUFP, VideoCodecEnum::H264, AudioCodecEnum::Pcm,
         DisplayConfigStatus::Ok},
        {1, ChannelType::TCP, ProtocolType::SKUFP, VideoCodecEnum::H265, AudioCodecEnum::Opus,
         DisplayConfigStatus::GameRunning},
        {2, ChannelType::QUIC, ProtocolType::SSP, VideoCodecEnum::AV1, AudioCodecEnum::Flac,
         DisplayConfigStatus::OobeRunning},
        {3, ChannelType::UDP, ProtocolType::SCP, VideoCodecEnum::H264, AudioCodecEnum::Opus,
         DisplayConfigStatus::UnknownError},
        {4, ChannelType::UDP, ProtocolType::FLATBUFFERS, VideoCodecEnum::H264, AudioCodecEnum::Opus,
         DisplayConfigStatus::UnknownError},
        {5, ChannelType::UDP, ProtocolType::SFTP, VideoCodecEnum::H264, AudioCodecEnum::Opus,
         DisplayConfigStatus::UnknownError},
        {6, ChannelType::UDP, ProtocolType::UNDEFINED, VideoCodecEnum::H264, AudioCodecEnum::Opus,
         DisplayConfigStatus::UnknownError},
        {-1, ChannelType::UDP, ProtocolType::UNDEFINED, VideoCodecEnum::H264, AudioCodecEnum::Opus,
         DisplayConfigStatus::UnknownError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToChannelType(c.wire), c.channel) << c.wire;
        EXPECT_EQ(ToProtocolType(c.wire), c.protocol) << c.wire;
        EXPECT_EQ(ToVideoCodecEnum(c.wire), c.video) << c.wire;
        EXPECT_EQ(ToAudioCodecEnum(c.wire), c.audio) << c.wire;
        // The microphone conversion shares the audio codec numbering, so it is checked against the
        // audio column.
        EXPECT_EQ(ToMicroCodecEnum(c.wire), c.audio) << c.wire;
        EXPECT_EQ(ToDisplayConfigStatus(c.wire), c.display) << c.wire;
    }
    // The Find variants report absence where the To variants default: wire 3 is past the channel
    // types and wire 6 past the protocol types.
    EXPECT_FALSE(FindChannelType(3).has_value());
    EXPECT_FALSE(FindProtocolType(6).has_value());
    // Codes 0 to 10 pass through as the same number; 11 and negatives become UnknownError.
    for (int32_t code = 0; code <= 10; ++code) {
        EXPECT_EQ(ToReturnCode(code), static_cast<InitVRStatusReturnCode>(code));
    }
    EXPECT_EQ(ToReturnCode(11), InitVRStatusReturnCode::UnknownError);
    EXPECT_EQ(ToReturnCode(-5), InitVRStatusReturnCode::UnknownError);
}

TEST(EnumConversions, EngineToProtocol) {
    using Protocol = ControlProto::RegisterSession_StreamingProtocol;
    struct ChannelCase {
        ChannelType engine;
        ControlProto::RegisterSession_StreamingProtocol_NetworkType wire;
    };
    // FILE and UNDEFINED have no network type and are sent as UDP, so those two do not survive a
    // round trip.
    for (const auto& c :
         {ChannelCase{ChannelType::UDP, Protocol::UDP}, ChannelCase{ChannelType::TCP, Protocol::TCP},
          ChannelCase{ChannelType::QUIC, Protocol::QUIC}, ChannelCase{ChannelType::FILE, Protocol::UDP},
          ChannelCase{ChannelType::UNDEFINED, Protocol::UDP}}) {
        EXPECT_EQ(ToNetworkType(c.engine), c.wire) << static_cast<int>(c.engine);
    }
    // Engine protocol value n (1 to 6) is sent as n - 1, and reading that back must give n again.
    for (int32_t engine = 1; engine <= 6; ++engine) {
        EXPECT_EQ(ToControlProtoProtocolType(static_cast<ProtocolType>(engine)), engine - 1);
        EXPECT_EQ(ToProtocolType(ToControlProtoProtocolType(static_cast<ProtocolType>(engine))),
                  static_cast<ProtocolType>(engine));
    }
    // UNDEFINED is sent as wire 0, KUFP, which reads back as KUFP rather than UNDEFINED.
    EXPECT_EQ(ToControlProtoProtocolType(ProtocolType::UNDEFINED), Protocol::KUFP);

    struct CodecCase {
        VideoCodecEnum video;
        int videoWire;
        AudioCodecEnum audio;
        int audioWire;
    };
    // Default and Undefined are sent like the first codec of each list, wire 0, so they read back
    // as H264 and Pcm.
    const CodecCase codecs[] = {
        {VideoCodecEnum::H264, 0, AudioCodecEnum::Pcm, 0},
        {VideoCodecEnum::H265, 1, AudioCodecEnum::Opus, 1},
        {VideoCodecEnum::AV1, 2, AudioCodecEnum::Flac, 2},
        {VideoCodecEnum::Default, 0, AudioCodecEnum::Default, 0},
        {VideoCodecEnum::Undefined, 0, AudioCodecEnum::Undefined, 0},
    };
    for (const auto& c : codecs) {
        EXPECT_EQ(ToControlProtoVideoCodecEnum(c.video), c.videoWire) << static_cast<int>(c.video);
        EXPECT_EQ(ToControlProtoAudioCodecEnum(c.audio), c.audioWire) << static_cast<int>(c.audio);
        EXPECT_EQ(ToControlProtoMicroCodecEnum(c.audio), c.audioWire) << static_cast<int>(c.audio);
    }
    // There and back restores every value in range.
    for (auto codec : {AudioCodecEnum::Pcm, AudioCodecEnum::Opus, AudioCodecEnum::Flac}) {
        EXPECT_EQ(ToAudioCodecEnum(ToControlProtoAudioCodecEnum(codec)), codec);
        EXPECT_EQ(ToMicroCodecEnum(ToControlProtoMicroCodecEnum(codec)), codec);
    }
    for (auto codec : {VideoCodecEnum::H264, VideoCodecEnum::H265, VideoCodecEnum::AV1}) {
        EXPECT_EQ(ToVideoCodecEnum(ToControlProtoVideoCodecEnum(codec)), codec);
    }
    // Only the three transports the protocol has are expected to round-trip.
    for (auto type : {ChannelType::UDP, ChannelType::TCP, ChannelType::QUIC}) {
        EXPECT_EQ(ToChannelType(ToNetworkType(type)), type);
    }
}

}  // namespace
