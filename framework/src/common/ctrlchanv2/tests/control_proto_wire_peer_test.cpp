// Checks our encoding against a second, independent encoder: Python's protobuf
// library with classes compiled from the same schema at test time. Python
// builds random envelopes of every request and reply kind, which we must parse
// and write back byte for byte; and our conversions build the client's
// requests, which Python must decode into the messages it builds itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctrlchanv2/control_message.h"
#include "ctrlchanv2/control_requests.h"
#include "ctrlchanv2/register_session_conversion.h"
#include "testing/peer_process.h"

// The build passes the tools it found; these are Debian's places otherwise.
#ifndef KESTRO_PROTOC
#define KESTRO_PROTOC "/usr/bin/protoc"
#endif
#ifndef KESTRO_PYTHON3
#define KESTRO_PYTHON3 "/usr/bin/python3"
#endif

namespace {

struct ProcessResult {
    int exitCode = -1;
    std::string output;
};

// Runs a program with an argument vector (no shell), feeding `input` on its
// standard input and collecting its standard output.
ProcessResult RunProgram(const std::vector<std::string>& args, const std::string& input = {}) {
    // The runner's status is passed through unchanged; callers treat 0 as success.
    auto result = KestroTest::RunCommand(args, input);
    return {result.status, std::move(result.output)};
}

std::string Hex(const std::string& bytes) {
    // Two lowercase digits per byte, high nibble first; comparison with the peer's hex is a plain
    // string comparison, so the case must match.
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return hex;
}

std::string Unhex(const std::string& hex) {
    std::string bytes;
    // Reads pairs of hex digits; a trailing odd digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Each test gets a fresh temporary directory holding the Python classes compiled from the schema,
// removed again in TearDown.
class WirePeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "control_proto_wire_XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the buffer of pattern is
        // passed and then reused as the path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        moduleDir = pattern;
        const std::string root = KestroTest::SourceDir() + "/framework/src/common";
        // With -I at the common source root, the generated module sits under a ctrlchanv2 path
        // inside moduleDir.
        auto compiled = RunProgram({KESTRO_PROTOC, "-I" + root, "--python_out=" + moduleDir.string(),
                                    "ctrlchanv2/control_proto.proto"});
        ASSERT_EQ(compiled.exitCode, 0) << "protoc could not compile the schema for Python";
        script = KestroTest::SourceDir() + "/tests/peers/control_proto_wire.py";
    }

    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(moduleDir, ignored);
    }

    std::filesystem::path moduleDir;
    std::string script;
};

TEST_F(WirePeerTest, RandomEnvelopesOfEveryKindParseAndWriteBackUnchanged) {
    // The arguments select the random mode, a fixed seed and a count, so the generated envelopes
    // repeat from run to run.
    auto generated = RunProgram({KESTRO_PYTHON3, script, moduleDir.string(), "random", "20240611", "25"});
    ASSERT_EQ(generated.exitCode, 0);
    std::istringstream lines(generated.output);
    std::string payload;
    int kind = 0;
    std::string hex;
    std::set<int> requestKinds;
    std::set<int> replyKinds;
    // Each line is a payload name, a oneof case number and a hex encoding; the loop ends at the
    // first line that cannot be read in full, including the end of output.
    while (lines >> payload >> kind >> hex) {
        const std::string bytes = Unhex(hex);
        auto message = DecodeControlMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_TRUE(message.has_value()) << payload << " " << kind << " " << hex;
        if (payload == "request") {
            ASSERT_EQ(message->payload_case(), ControlProto::Message::kRequest);
            // The kind is compared with the oneof case, which is the member's field number within
            // Request or Reply.
            EXPECT_EQ(message->request().request_case(), kind) << hex;
            requestKinds.insert(kind);
        } else {
            ASSERT_EQ(message->payload_case(), ControlProto::Message::kReply);
            EXPECT_EQ(message->reply().reply_case(), kind) << hex;
            replyKinds.insert(kind);
        }
        auto encoded = EncodeControlMessage(*message);
        ASSERT_TRUE(encoded.has_value());
        // Every generated envelope must re-encode to exactly the bytes the Python peer produced.
        EXPECT_EQ(Hex(*encoded), hex) << payload << " kind " << kind;
    }
    // 26 request and 22 reply members must each have appeared at least once, so a kind the peer
    // never produced fails here.
    EXPECT_EQ(requestKinds.size(), 26u);
    EXPECT_EQ(replyKinds.size(), 22u);
}

TEST_F(WirePeerTest, ClientRequestsDecodeToWhatTheSecondEncoderBuilds) {
    std::ostringstream lines;
    // Each line is a name and the hex of the message; the peer reads these lines in expect mode.
    auto emit = [&lines](const std::string& name, const google::protobuf::MessageLite& message) {
        lines << name << " " << Hex(message.SerializeAsString()) << "\n";
    };

    auto envelope = MakeRequestEnvelope("1.2.3", "n");
    envelope.set_id(1);
    FillPing(*envelope.mutable_request());
    emit("ping_envelope", envelope);

    // One Request is reused up to the hid case without Clear, relying on each Fill call setting
    // its own oneof member, which clears the previous one.
    ControlProto::Request request;
    FillVersionQuery(request);
    emit("version_query", request);
    FillStatisticsQuery(request);
    emit("statistics_query", request);
    FillRestart(request);
    emit("restart", request);
    FillKeyboardFlush(request);
    emit("keyboard_flush", request);

    AuthenticationRequest auth;
    auth.permissions = 510;
    auth.displayClient = true;
    // The token opens with 0x00 and 0xFF and the session id ends in a two-byte UTF-8 character,
    // covering bytes and non-ASCII text.
    auth.token = {0x00, 0xFF, 't', 'o', 'k', 'e', 'n'};
    auth.sessionUniqueId = "session-\xC3\xA9";
    auth.connectionUniqueId = "connection";
    auth.clientId = "client-42";
    FillAuthentication(request, auth);
    emit("authentication", request);

    FillHid(request, 1, 0, -1);
    emit("hid", request);

    // Cleared before each unregister so that no field of the previous request carries over.
    request.Clear();
    ASSERT_TRUE(FillUnregisterSession(request, StreamType::VIDEO, 9, 0));
    emit("unregister_video", request);
    request.Clear();
    ASSERT_TRUE(FillUnregisterSession(request, StreamType::FILETRANSFER, 77, 5));
    emit("unregister_filetransfer", request);

    Settings::ScreenConfiguration screen;
    screen.width = 2560;
    screen.height = 1440;
    screen.rate = 59.94f;
    screen.posX = -1920;
    screen.posY = 0;
    screen.scaling = 1.5f;
    screen.rotation = 1;
    screen.physicalSize = {5120, 2880};
    // 128 EDID bytes counting up from 0, so any byte out of place shows in the comparison.
    std::vector<uint8_t> edid(128);
    for (size_t i = 0; i < edid.size(); ++i) {
        edid[i] = static_cast<uint8_t>(i);
    }
    ASSERT_TRUE(FillDisplayConfig(request, 3, edid, screen));
    emit("display_config", request);

    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    FillEncryption(request, 32, 12, 16, key, false);
    emit("encryption_without_capabilities", request);

    FillVideoBitrateUpdate(request, 3, 8000000);
    emit("bitrate_update", request);
    FillVideoFramerateUpdate(request, 3, 60.0f);
    emit("framerate_update", request);
    FillInitVR(request, 4);
    emit("init_vr_4", request);

    // Every media kind is present with a mix of transports, protocols and codecs, so each part of
    // the registration gets compared.
    ControlSession session;
    session.video.present = true;
    session.video.channelType = ChannelType::UDP;
    session.video.protocolType = ProtocolType::SKUFP;
    session.video.encrypted = true;
    session.video.width = 1920;
    session.video.height = 1080;
    session.video.frameRate = 60.0f;
    session.video.codec = VideoCodecEnum::H265;
    session.video.highColorFidelity = true;
    session.video.hdr = true;
    session.video.maxBitrate = 50000000;
    session.video.vr = true;
    session.cursor.present = true;
    session.cursor.channelType = ChannelType::QUIC;
    session.cursor.protocolType = ProtocolType::FLATBUFFERS;
    session.cursor.protocolVersion = 4;
    session.input.present = true;
    session.input.channelType = ChannelType::TCP;
    session.input.protocolType = ProtocolType::KUFP;
    session.input.mouseParams = {1, 2, 3, 255};
    session.audio.present = true;
    session.audio.protocolType = ProtocolType::KUFP;
    session.audio.sampleRate = 48000;
    session.audio.bitsPerSample = 16;
    session.audio.codec = AudioCodecEnum::Flac;
    session.micro.present = true;
    session.micro.protocolType = ProtocolType::KUFP;
    session.micro.sampleRate = 48000;
    session.micro.bitsPerSample = 16;
    session.micro.codec = AudioCodecEnum::Opus;
    session.gamepad.present = true;
    session.gamepad.channelType = ChannelType::QUIC;
    session.gamepad.protocolType = ProtocolType::FLATBUFFERS;
    session.clipboard.present = true;
    session.clipboard.protocolType = ProtocolType::KUFP;
    session.fileTransfer.present = true;
    session.fileTransfer.channelType = ChannelType::TCP;
    session.fileTransfer.protocolType = ProtocolType::SFTP;
    request.Clear();
    FillRegisterSession(*request.mutable_registersession(), session, 1);
    emit("register_all_kinds", request);

    // The collected lines are fed on the peer's stdin; a nonzero exit or any "bad " in its output
    // fails the check.
    auto checked = RunProgram({KESTRO_PYTHON3, script, moduleDir.string(), "expect"}, lines.str());
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output.find("bad "), std::string::npos) << checked.output;
}

// A hand-checked vector, read back by protoc's own schema-less decoder.
TEST_F(WirePeerTest, PingEnvelopeDecodesRawAsExpected) {
    auto envelope = MakeRequestEnvelope("1.2.3", "n");
    envelope.set_id(1);
    FillPing(*envelope.mutable_request());
    auto encoded = EncodeControlMessage(envelope);
    ASSERT_TRUE(encoded.has_value());
    // protoc's schema-less decoder prints only field numbers and raw values, giving a check that
    // does not use the compiled schema at all.
    auto decoded = RunProgram({KESTRO_PROTOC, "--decode_raw"}, *encoded);
    ASSERT_EQ(decoded.exitCode, 0);
    // Field 1 is the id, field 2 the request holding an empty ping as its field 2, field 4 the
    // source and field 5 the component filled by MakeRequestEnvelope.
    EXPECT_EQ(decoded.output,
              "1: 1\n"
              "2 {\n  2: \"\"\n}\n"
              "4 {\n  1: 2\n  2: \"1.2.3\"\n  3: \"n\"\n}\n"
              "5 {\n  1: 1\n  3: \"Quendor\"\n}\n");
}

}  // namespace
