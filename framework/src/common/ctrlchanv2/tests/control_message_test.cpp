// The envelope and the schema's wire rules: exact bytes of known messages,
// oneof and unknown-field behaviour, UTF-8 checks, enumeration names and the
// size limit of a frame.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include "ctrlchanv2/control_message.h"
#include "ctrlchanv2/protobuf_log.h"
#include "testing/log_capture.h"

namespace {

// Builds raw bytes from int literals; each value is cast to char, so 0xFF becomes a single byte
// with all bits set.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) {
        bytes += static_cast<char>(v);
    }
    return bytes;
}

// Adapts a std::string to the pointer-and-length decoder that every case below goes through.
std::optional<ControlProto::Message> Decode(const std::string& bytes) {
    return DecodeControlMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Pins the whole encoding of a ping request with id 1, version "1.2.3" and name "n"; the trailing
// seven-character component is filled by MakeRequestEnvelope itself, since nothing here sets it.
TEST(ControlEnvelope, PingEnvelopeHasTheExpectedBytes) {
    auto message = MakeRequestEnvelope("1.2.3", "n");
    message.set_id(1);
    message.mutable_request()->mutable_ping();
    auto encoded = EncodeControlMessage(message);
    ASSERT_TRUE(encoded.has_value());
    const std::string expected =
        Bytes({0x08, 0x01, 0x12, 0x02, 0x12, 0x00, 0x22, 0x0C, 0x08, 0x02, 0x12, 0x05}) + "1.2.3" +
        Bytes({0x1A, 0x01}) + "n" + Bytes({0x2A, 0x0B, 0x08, 0x01, 0x1A, 0x07}) + "Quendor";
    EXPECT_EQ(*encoded, expected);
    // 33 bytes: 12 raw, 5 of version, 2 raw, 1 of name, 6 raw and 7 of the component name.
    EXPECT_EQ(encoded->size(), 0x21u);
}

TEST(ControlEnvelope, IdZeroIsNotWrittenAndAReplyWithoutIdReadsAsZero) {
    auto message = MakeRequestEnvelope("1.0.0", "client");
    message.mutable_request()->mutable_ping();
    auto encoded = EncodeControlMessage(message);
    ASSERT_TRUE(encoded.has_value());
    // proto3 leaves out an id of 0, so the encoding cannot open with 0x08, the tag of field 1 as a
    // varint.
    EXPECT_NE(encoded->at(0), 0x08);

    auto reply = Decode(Bytes({0x1A, 0x02, 0x12, 0x00}));
    ASSERT_TRUE(reply.has_value());
    // A reply that carries no field 1 reads with id 0, so 0 cannot be told apart from a missing
    // id.
    EXPECT_EQ(reply->id(), 0u);
    EXPECT_EQ(reply->reply().reply_case(), ControlProto::Reply::kPing);
}

TEST(ControlEnvelope, IdOf300TakesThreeBytes) {
    ControlProto::Message message;
    message.set_id(300);
    // 300 needs two varint bytes, 0xAC 0x02, plus the one-byte tag of field 1, three in all.
    EXPECT_EQ(message.ByteSizeLong(), 3u);
}

TEST(ControlEnvelope, LastPayloadOnTheWireWins) {
    // Field 2 (a ping request), then field 3 (an error reply).
    auto message = Decode(Bytes({0x12, 0x02, 0x12, 0x00, 0x1A, 0x02, 0x08, 0x01}));
    ASSERT_TRUE(message.has_value());
    // Request and reply are members of one oneof, so the later member on the wire replaces the
    // earlier one.
    ASSERT_EQ(message->payload_case(), ControlProto::Message::kReply);
    // Error value 1 reads as MISSING_AUTHENTICATION.
    EXPECT_EQ(message->reply().error(), ControlProto::Reply_Error_MISSING_AUTHENTICATION);
}

TEST(ControlEnvelope, InvalidUtf8FailsTheWholeParse) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"source name", Bytes({0x08, 0x05, 0x22, 0x03, 0x1A, 0x01, 0xFF})},
        {"file-transfer path", Bytes({0x12, 0x06, 0xC2, 0x01, 0x03, 0x0A, 0x01, 0xFF})},
        {"info status text", Bytes({0x1A, 0x07, 0x1A, 0x05, 0x2A, 0x03, 0x0A, 0x01, 0xC3})},
    };
    // Each case puts bytes that are not valid UTF-8 in a string field nested one or more levels
    // deep; the failure rejects the whole envelope, not just that field.
    for (const auto& c : cases) {
        EXPECT_FALSE(Decode(c.bytes).has_value()) << c.what;
    }
    // The same positions with valid text parse; bytes fields are never checked.
    EXPECT_TRUE(Decode(Bytes({0x22, 0x03, 0x1A, 0x01, 'x'})).has_value());
    // The same 0xFF byte is accepted here because that field is declared as bytes, not string.
    EXPECT_TRUE(Decode(Bytes({0x1A, 0x05, 0x22, 0x03, 0x12, 0x01, 0xFF})).has_value());  // streamingToken
}

// Protobuf's parse warnings must reach the project logger instead of stderr, and must be throttled
// rather than logged once per failure.
TEST(ControlEnvelope, ProtobufWarningsGoToTheLoggerRateLimited) {
    const std::string invalid = Bytes({0x08, 0x05, 0x22, 0x03, 0x1A, 0x01, 0xFF});
    // Decodes for a little over one log interval (an earlier test may just
    // have used the current one), thousands of times.
    const auto start = std::chrono::steady_clock::now();
    // stderr is captured so that any output from protobuf's default handler can be detected.
    testing::internal::CaptureStderr();
    const std::string log = KestroTest::CaptureLog([&] {
        // Running for one and a half log intervals crosses at least one interval boundary wherever
        // the limiter's current interval stood when this began.
        while (std::chrono::steady_clock::now() - start < kProtobufLogInterval * 3 / 2) {
            EXPECT_FALSE(Decode(invalid).has_value());
        }
    });
    const std::string stderrText = testing::internal::GetCapturedStderr();
    // The message must appear only in the captured log, never on stderr.
    EXPECT_EQ(stderrText.find("UTF-8"), std::string::npos) << stderrText.substr(0, 1000);
    std::size_t lines = 0;
    // Counts the "protobuf: " prefixes, searching again one byte past each hit so none is counted
    // twice.
    for (std::size_t at = log.find("protobuf: "); at != std::string::npos; at = log.find("protobuf: ", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u) << log;
    // Thousands of failed decodes must produce between one and three lines, which holds only if
    // logging is limited per interval.
    EXPECT_LE(lines, 3u) << log.substr(0, 2000);
    EXPECT_NE(log.find("UTF-8"), std::string::npos) << log.substr(0, 2000);
}

TEST(ControlEnvelope, MalformedBytesFailToParse) {
    const std::string cases[] = {
        Bytes({0x08}),                    // truncated varint
        Bytes({0x12, 0x05, 0x12, 0x00}),  // length beyond the end
        Bytes({0x0F}),                    // wire type 7
    };
    for (const auto& bytes : cases) {
        EXPECT_FALSE(Decode(bytes).has_value());
    }
    // A null pointer with a nonzero length is refused, while null with length 0 is an empty
    // message, which parses as all defaults.
    EXPECT_FALSE(DecodeControlMessage(nullptr, 4).has_value());
    EXPECT_TRUE(DecodeControlMessage(nullptr, 0).has_value());
}

// Unknown fields, unknown enum values and fields on messages that declare none must be kept and
// written back at the same place, so decoding then encoding gives identical bytes.
TEST(ControlEnvelope, UnknownFieldsAndValuesSurviveARoundTrip) {
    const std::string cases[] = {
        // Field 9 (varint) in the envelope, after the known fields.
        Bytes({0x08, 0x07, 0x48, 0x2A}),
        // Field 4 of a component in the source.
        Bytes({0x22, 0x04, 0x08, 0x01, 0x20, 0x05}),
        // Field 27 of a request after its member.
        Bytes({0x12, 0x06, 0x12, 0x00, 0xDA, 0x01, 0x01, 'z'}),
        // Component type 9, which the schema does not list.
        Bytes({0x22, 0x02, 0x08, 0x09}),
        // Field 9 of a registered video session.
        Bytes({0x12, 0x06, 0x42, 0x04, 0x0A, 0x02, 0x48, 0x01}),
        // Fields of messages that have none: a ping reply, a GPU reply.
        Bytes({0x1A, 0x04, 0x12, 0x02, 0x08, 0x01}),
        Bytes({0x1A, 0x05, 0x72, 0x03, 0x0A, 0x01, 'a'}),
        // A notification type the schema does not list.
        Bytes({0x12, 0x04, 0x0A, 0x02, 0x08, 0x09}),
    };
    for (const auto& bytes : cases) {
        auto message = Decode(bytes);
        ASSERT_TRUE(message.has_value());
        auto encoded = EncodeControlMessage(*message);
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(*encoded, bytes);
    }
    auto component = Decode(Bytes({0x22, 0x02, 0x08, 0x09}));
    // proto3 enums are open, so the unlisted component type stays readable as the integer 9.
    EXPECT_EQ(component->source().type(), 9);
}

// The frame limit is inclusive: exactly kMaxControlMessageSize bytes encode, and one more byte is
// refused.
TEST(ControlEnvelope, EncodingsLongerThanAFrameAreRefused) {
    ControlProto::Message message;
    auto* edid = message.mutable_request()->mutable_displayconfig()->mutable_edid();
    // Envelope: 0x12 + 3-byte length; request: 0x52 + 3-byte length; display
    // config: 0x12 + 3-byte length; Edid: 0x0A + 3-byte length + data.
    const size_t overhead = 16;
    edid->set_data(std::string(kMaxControlMessageSize - overhead, 'e'));
    ASSERT_EQ(message.ByteSizeLong(), kMaxControlMessageSize);
    auto fits = EncodeControlMessage(message);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->size(), kMaxControlMessageSize);

    edid->mutable_data()->push_back('e');
    // The over-limit message is refused by EncodeControlMessage as a whole rather than encoded and
    // truncated.
    EXPECT_FALSE(EncodeControlMessage(message).has_value());
}

// Encodings from the generated classes pin field numbers and proto3's rules: default values are
// left out except in fields that track presence.
TEST(ControlSchema, KnownEncodings) {
    struct Case {
        const char* what;
        std::string got;
        std::string expected;
    };
    ControlProto::Request ping;
    ping.mutable_ping();
    ControlProto::Request stopUsingGpu;
    stopUsingGpu.mutable_stopusinggpu();
    ControlProto::Request flush;
    flush.mutable_flush();
    ControlProto::Reply errorZero;
    // An error of 0 is still written (0x08 0x00), which proto3 does only for a field with explicit
    // presence.
    errorZero.set_error(ControlProto::Reply_Error_UNKNOWN);
    ControlProto::Reply errorNegative;
    // Negative enum values are sign-extended to 64 bits, so -1 takes ten varint bytes.
    errorNegative.set_error(static_cast<ControlProto::Reply_Error>(-1));
    ControlProto::Resolution resolution;
    resolution.set_width(1920);
    resolution.set_height(1080);
    resolution.set_frequency(60.0f);
    ControlProto::Position position;
    // A negative int32 position also takes ten varint bytes, for the same reason as the negative
    // enum.
    position.set_posx(-1920);
    position.set_scaling(1.5f);
    position.set_rotation(ControlProto::Position_Rotation_ROT_90);
    ControlProto::Position negativeZero;
    // -0.0f has its sign bit set, so it is not treated as the default and is written.
    negativeZero.set_scaling(-0.0f);
    ControlProto::Capabilities_Streaming multiscreenOff;
    // false and index 0 are still written because these fields track presence.
    multiscreenOff.set_multiscreen(false);
    ControlProto::Reply_UpdateLoggerOptionsStatus success;
    success.set_success(true);
    ControlProto::Request_UpdateLoggerOptions loggerOptions;
    loggerOptions.set_flag(true);
    loggerOptions.set_verbositylevel("v");
    ControlProto::Request_UnregisterSession_UnregisterStream indexZero;
    indexZero.set_index(0);

    const Case cases[] = {
        {"ping request", ping.SerializeAsString(), Bytes({0x12, 0x00})},
        {"first two-byte tag", stopUsingGpu.SerializeAsString(), Bytes({0x82, 0x01, 0x00})},
        {"keyboard flush", flush.SerializeAsString(), Bytes({0x3A, 0x00})},
        {"error 0", errorZero.SerializeAsString(), Bytes({0x08, 0x00})},
        {"error -1", errorNegative.SerializeAsString(),
         Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"empty reply", ControlProto::Reply().SerializeAsString(), ""},
        {"resolution", resolution.SerializeAsString(),
         Bytes({0x08, 0x80, 0x0F, 0x10, 0xB8, 0x08, 0x1D, 0x00, 0x00, 0x70, 0x42})},
        {"position", position.SerializeAsString(),
         Bytes({0x08, 0x80, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x1D, 0x00, 0x00, 0xC0,
                0x3F, 0x20, 0x01})},
        {"negative zero scaling", negativeZero.SerializeAsString(), Bytes({0x1D, 0x00, 0x00, 0x00, 0x80})},
        {"multiscreen false", multiscreenOff.SerializeAsString(), Bytes({0x20, 0x00})},
        {"logger status", success.SerializeAsString(), Bytes({0x08, 0x01})},
        {"logger options", loggerOptions.SerializeAsString(), Bytes({0x08, 0x01, 0x12, 0x01, 'v'})},
        {"unregister index 0", indexZero.SerializeAsString(), Bytes({0x18, 0x00})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
}

// A repeat of the same oneof member merges into it, so the displays of both notifyResolution
// fields append; a different member clears the earlier displayConfig.
TEST(ControlSchema, RequestOneofMergesTheSameMemberAndReplacesAnother) {
    ControlProto::Request request;
    // displayConfig (10), then notifyResolution (14) twice with one display each.
    const std::string bytes = Bytes(
        {0x52, 0x02, 0x08, 0x01, 0x72, 0x04, 0x0A, 0x02, 0x08, 0x01, 0x72, 0x04, 0x0A, 0x02, 0x08, 0x02});
    ASSERT_TRUE(request.ParseFromString(bytes));
    ASSERT_EQ(request.request_case(), ControlProto::Request::kNotifyResolution);
    ASSERT_EQ(request.notifyresolution().displays_size(), 2);
    EXPECT_EQ(request.notifyresolution().displays(1).screenindex(), 2u);
}

// Parsers accept both encodings of a repeated enum, and serialization then produces the same bytes
// for both.
TEST(ControlSchema, PackedAndUnpackedRepeatedEnumsReadTheSame) {
    ControlProto::Request_Notify packed;
    ControlProto::Request_Notify unpacked;
    ASSERT_TRUE(packed.ParseFromString(Bytes({0x12, 0x02, 0x01, 0x03})));
    ASSERT_TRUE(unpacked.ParseFromString(Bytes({0x10, 0x01, 0x10, 0x03})));
    ASSERT_EQ(packed.streamkinds_size(), 2);
    ASSERT_EQ(unpacked.streamkinds_size(), 2);
    EXPECT_EQ(unpacked.streamkinds(0), ControlProto::AUDIO);
    EXPECT_EQ(unpacked.streamkinds(1), ControlProto::CURSOR);
    EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
}

// Names are those written in the schema, misspellings included; parsing is exact in case and
// spelling, and values outside an enumeration give an empty name.
TEST(ControlSchema, EnumerationNamesAreThoseOfTheProtocol) {
    using Component = ControlProto::Message_ZelnoComponent;
    EXPECT_EQ(Component::ComponentType_Name(Component::CAPTURE), "CAPTURE");
    EXPECT_EQ(ControlProto::Message_ZelnoComponent_ComponentType_Name(6), "");
    EXPECT_EQ(ControlProto::Message_ZelnoComponent_ComponentType_Name(-1), "");
    EXPECT_EQ(ControlProto::Request_Flush_Type_Name(1), "ACTIVIY");
    EXPECT_EQ(ControlProto::Reply_Update_Status_Name(1), "UPDATE_SUCCES");
    EXPECT_EQ(ControlProto::RegisterSession_StreamingProtocol_ProtocolType_Name(4), "FlatBuffers");
    EXPECT_EQ(ControlProto::StreamKind_Name(7), "FILETRANSFER");
    EXPECT_EQ(ControlProto::BannerType_Name(3), "S103");
    EXPECT_EQ(ControlProto::Reply_InitVRStatus_Status_Name(10), "VR_PROXY_CONFIGURATION_FAILED");
    EXPECT_EQ(ControlProto::Request_InitVR_Headset_Name(10), "HTC_VIVE_COSMOS");

    ControlProto::Request_Notify_Type type{};
    EXPECT_TRUE(ControlProto::Request_Notify_Type_Parse("CHANNEL_DOWN", &type));
    EXPECT_EQ(type, ControlProto::Request_Notify_Type_CHANNEL_DOWN);
    EXPECT_FALSE(ControlProto::Request_Notify_Type_Parse("channel_down", &type));
    ControlProto::Request_Flush_Type flushType{};
    EXPECT_TRUE(ControlProto::Request_Flush_Type_Parse("ACTIVIY", &flushType));
    EXPECT_FALSE(ControlProto::Request_Flush_Type_Parse("ACTIVITY", &flushType));
    ControlProto::Reply_Update_Status updateStatus{};
    EXPECT_TRUE(ControlProto::Reply_Update_Status_Parse("UPDATE_SUCCES", &updateStatus));
    EXPECT_FALSE(ControlProto::Reply_Update_Status_Parse("UPDATE_SUCCESS", &updateStatus));

    EXPECT_TRUE(ControlProto::RegisterSession_Cursor_Format_IsValid(0));
    // Format 0 is valid and 1 is not.
    EXPECT_FALSE(ControlProto::RegisterSession_Cursor_Format_IsValid(1));
}

TEST(ControlSchema, TypeNamesAreTheFullDottedNames) {
    // Type names use the schema's package and nesting joined by dots, not the underscore-joined
    // C++ class names.
    EXPECT_EQ(ControlProto::Message().GetTypeName(), "ControlProto.Message");
    EXPECT_EQ(ControlProto::Request_Authentication().GetTypeName(), "ControlProto.Request.Authentication");
    EXPECT_EQ(ControlProto::Reply_GetDisplayConfig_DisplayConfig().GetTypeName(),
              "ControlProto.Reply.GetDisplayConfig.DisplayConfig");
    EXPECT_EQ(ControlProto::UpdateSession_Input_MouseParams().GetTypeName(),
              "ControlProto.UpdateSession.Input.MouseParams");
}

}  // namespace
