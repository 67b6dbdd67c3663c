// Session registration: the request the client fills and the grant it reads.
#include <gtest/gtest.h>

#include <initializer_list>

#include "ctrlchanv2/register_session_conversion.h"

namespace {

// Each int is narrowed to char, so 0x00 and 0xFF land as raw bytes. That lets a password holding
// an embedded NUL be built and compared.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) {
        bytes += static_cast<char>(v);
    }
    return bytes;
}

// Index 0 is not written, and audio is absent because it is not present. The same
// ProtocolType::KUFP gives a protocol value of 2 inside the video entry but an empty
// streaming-protocol entry for clipboard, so the mapping depends on the kind. The second fill
// reuses the request, and only clipboard is left in it, so earlier kinds are cleared.
TEST(RegisterSessionRequest, MinimalVideoAndClipboardEncodings) {
    ControlSession session;
    session.video.present = true;
    session.video.protocolType = ProtocolType::KUFP;
    ControlProto::RegisterSession request;
    FillRegisterSession(request, session, 0);
    EXPECT_EQ(request.video().sessioninfo().SerializeAsString(), Bytes({0x22, 0x02, 0x10, 0x02}));
    EXPECT_FALSE(request.has_audio());

    ControlSession clipboard;
    clipboard.clipboard.present = true;
    clipboard.clipboard.protocolType = ProtocolType::KUFP;
    FillRegisterSession(request, clipboard, 0);
    EXPECT_EQ(request.SerializeAsString(), Bytes({0x3A, 0x04, 0x0A, 0x02, 0x22, 0x00}));
}

// Every kind is marked present and loaded with values that only a reply should carry: granted,
// session id, port, fallback flag, protocol version, password and cursor format. None of them may
// reach the request. Index comes from the call's argument 3, not from output.
TEST(RegisterSessionRequest, ReplyOnlyValuesAreNeverSent) {
    ControlSession session;
    for (ControlSession::BaseSession* part : std::initializer_list<ControlSession::BaseSession*>{
             &session.video, &session.audio, &session.input, &session.cursor, &session.micro,
             &session.gamepad, &session.clipboard, &session.fileTransfer}) {
        part->present = true;
        part->granted = true;
        part->sessionId = 77;
        part->output = 200;  // the output argument wins
        part->port = 5;
        part->infoFlag = true;
        part->protocolType = ProtocolType::KUFP;
    }
    session.gamepad.protocolVersion = 9;
    session.fileTransfer.password = Kestro::SecretString("secret");
    ControlProto::RegisterSession request;
    FillRegisterSession(request, session, 3);
    const ControlProto::RegisterSession_SessionInfo* infos[] = {
        &request.video().sessioninfo(),     &request.audio().sessioninfo(),
        &request.input().sessioninfo(),     &request.cursor().sessioninfo(),
        &request.micro().sessioninfo(),     &request.controller().sessioninfo(),
        &request.clipboard().sessioninfo(), &request.filetransfer().sessioninfo(),
    };
    for (const auto* info : infos) {
        EXPECT_FALSE(info->granted());
        EXPECT_EQ(info->sessionid(), 0u);
        EXPECT_EQ(info->index(), 3u);
        EXPECT_FALSE(info->fallbackoffered());
        EXPECT_EQ(info->status(), 0);
        EXPECT_EQ(info->streamingprotocol().portoffset(), 0u);
    }
    EXPECT_EQ(request.controller().sessioninfo().streamingprotocol().protocolversion(), 0u);
    EXPECT_TRUE(request.filetransfer().password().empty());
    EXPECT_EQ(request.cursor().format(), 0);
}

// Fills a reply with every kind granted, then reads it back.
ControlProto::Reply GrantAll() {
    ControlProto::Reply reply;
    auto* granted = reply.mutable_registersession();
    // Each kind gets index 2, encryption on and a port offset of ten times its id. These are the
    // output, encrypted and port values the read-back test expects. Network and protocol are
    // passed as raw wire numbers.
    auto grant = [](ControlProto::RegisterSession_SessionInfo* info, uint32_t id, int network, int protocol) {
        info->set_granted(true);
        info->set_sessionid(id);
        info->set_index(2);
        auto* p = info->mutable_streamingprotocol();
        p->set_networktype(static_cast<ControlProto::RegisterSession_StreamingProtocol_NetworkType>(network));
        p->set_protocoltype(
            static_cast<ControlProto::RegisterSession_StreamingProtocol_ProtocolType>(protocol));
        p->set_encrypted(true);
        p->set_portoffset(id * 10);
    };
    auto* video = granted->mutable_video();
    grant(video->mutable_sessioninfo(), 1, 0, 1);
    video->mutable_resolution()->set_width(1920);
    video->mutable_resolution()->set_height(1080);
    video->mutable_resolution()->set_frequency(60.0f);
    video->set_codec(ControlProto::RegisterSession_Video_Codec_AV1);
    video->set_maxbitrate(30000000);
    video->set_cursormerged(true);
    video->set_hdr(true);
    video->set_vr(true);  // not read
    auto* audio = granted->mutable_audio();
    grant(audio->mutable_sessioninfo(), 2, 1, 0);
    audio->set_samplerate(48000);
    audio->set_bitspersample(16);
    audio->set_codec(ControlProto::RegisterSession_Audio_Codec_PCM);
    auto* input = granted->mutable_input();
    grant(input->mutable_sessioninfo(), 3, 2, 4);
    // param2 and param3 are left unset, so they must read back as 0 in the four-byte array.
    input->mutable_mouseparams()->set_param1(255);
    input->mutable_mouseparams()->set_param4(7);
    grant(granted->mutable_cursor()->mutable_sessioninfo(), 4, 2, 4);
    auto* micro = granted->mutable_micro();
    grant(micro->mutable_sessioninfo(), 5, 0, 1);
    micro->set_codec(ControlProto::RegisterSession_Micro_Codec_FLAC);
    auto* controller = granted->mutable_controller();
    grant(controller->mutable_sessioninfo(), 6, 2, 4);
    controller->mutable_sessioninfo()->mutable_streamingprotocol()->set_protocolversion(3);
    grant(granted->mutable_clipboard()->mutable_sessioninfo(), 7, 2, 4);
    auto* fileTransfer = granted->mutable_filetransfer();
    grant(fileTransfer->mutable_sessioninfo(), 8, 1, 5);
    // The embedded NUL and 0xFF check that the password is read as binary, not cut off at a NUL.
    fileTransfer->set_password(Bytes({'p', 0x00, 0xFF}));
    return reply;
}

// The parts are listed in the order GrantAll gave them ids 1 to 8. That is why part i has session
// id i+1 and port (i+1)*10. gamepad is read from the controller entry.
TEST(RegisterSessionReply, EveryKindIsRead) {
    const auto session = ReadRegisterSession(GrantAll());
    const ControlSession::BaseSession* parts[] = {&session.video,     &session.audio,       &session.input,
                                                  &session.cursor,    &session.micro,       &session.gamepad,
                                                  &session.clipboard, &session.fileTransfer};
    for (uint32_t i = 0; i < 8; ++i) {
        const auto& part = *parts[i];
        EXPECT_TRUE(part.present) << i;
        EXPECT_TRUE(part.granted) << i;
        EXPECT_EQ(part.sessionId, i + 1);
        EXPECT_EQ(part.output, 2u);
        EXPECT_TRUE(part.encrypted);
        EXPECT_EQ(part.port, (i + 1) * 10);
    }
    // Worked mapping from GrantAll: network 0 reads as UDP, 1 as TCP and 2 as QUIC. Protocol 1
    // reads as SKUFP, 4 as FLATBUFFERS and 5 as SFTP.
    EXPECT_EQ(session.video.channelType, ChannelType::UDP);
    EXPECT_EQ(session.video.protocolType, ProtocolType::SKUFP);
    EXPECT_EQ(session.video.width, 1920u);
    EXPECT_EQ(session.video.height, 1080u);
    EXPECT_EQ(session.video.frameRate, 60.0f);
    EXPECT_EQ(session.video.codec, VideoCodecEnum::AV1);
    EXPECT_EQ(session.video.maxBitrate, 30000000u);
    EXPECT_TRUE(session.video.cursorMerged);
    EXPECT_FALSE(session.video.highColorFidelity);
    EXPECT_TRUE(session.video.hdr);
    EXPECT_FALSE(session.video.vr);
    EXPECT_EQ(session.audio.channelType, ChannelType::TCP);
    EXPECT_EQ(session.audio.codec, AudioCodecEnum::Pcm);
    EXPECT_EQ(session.audio.sampleRate, 48000u);
    EXPECT_EQ(session.input.channelType, ChannelType::QUIC);
    EXPECT_EQ(session.input.protocolType, ProtocolType::FLATBUFFERS);
    EXPECT_EQ(session.input.mouseParams, (std::array<uint8_t, 4>{255, 0, 0, 7}));
    EXPECT_EQ(session.micro.codec, AudioCodecEnum::Flac);
    EXPECT_EQ(session.gamepad.protocolVersion, 3u);
    EXPECT_EQ(session.fileTransfer.protocolType, ProtocolType::SFTP);
    EXPECT_EQ(session.fileTransfer.password.Reveal(), Bytes({'p', 0x00, 0xFF}));
}

// An empty clipboard entry counts as present but not granted. Kinds missing from the reply are not
// present.
TEST(RegisterSessionReply, AbsentKindsAndOtherReplies) {
    ControlProto::Reply reply;
    reply.mutable_registersession()->mutable_clipboard();
    auto session = ReadRegisterSession(reply);
    EXPECT_TRUE(session.clipboard.present);
    EXPECT_FALSE(session.clipboard.granted);
    EXPECT_FALSE(session.video.present);
    EXPECT_FALSE(session.fileTransfer.present);

    auto other = GrantAll();
    // Setting ping switches the reply's oneof away from registersession, and the result is the
    // default ControlSession.
    other.mutable_ping();
    EXPECT_EQ(ReadRegisterSession(other), ControlSession());

    // Codecs outside the lists fall back as the engine expects.
    auto codecs = GrantAll();
    codecs.mutable_registersession()->mutable_video()->set_codec(
        static_cast<ControlProto::RegisterSession_Video_Codec>(3));
    codecs.mutable_registersession()->mutable_audio()->set_codec(
        static_cast<ControlProto::RegisterSession_Audio_Codec>(3));
    session = ReadRegisterSession(codecs);
    EXPECT_EQ(session.video.codec, VideoCodecEnum::H264);
    EXPECT_EQ(session.audio.codec, AudioCodecEnum::Opus);
    EXPECT_TRUE(session.video.granted);
}

// Each case breaks one field of one kind: an unknown or negative network type, an unknown protocol
// type, or a pointer setting above 255. That kind must then read as present but refused, with its
// fallback flag cleared.
TEST(RegisterSessionReply, UnusableGrantsAreReadAsRefused) {
    struct Case {
        const char* what;
        void (*spoil)(ControlProto::RegisterSession&);
        // Both fields take captureless lambdas, which convert to these plain function pointers.
        const ControlSession::BaseSession& (*part)(const ControlSession&);
    };
    const Case cases[] = {
        {"unknown network type",
         [](ControlProto::RegisterSession& r) {
             r.mutable_video()->mutable_sessioninfo()->mutable_streamingprotocol()->set_networktype(
                 static_cast<ControlProto::RegisterSession_StreamingProtocol_NetworkType>(7));
         },
         [](const ControlSession& s) -> const ControlSession::BaseSession& { return s.video; }},
        {"unknown protocol type",
         [](ControlProto::RegisterSession& r) {
             r.mutable_cursor()->mutable_sessioninfo()->mutable_streamingprotocol()->set_protocoltype(
                 static_cast<ControlProto::RegisterSession_StreamingProtocol_ProtocolType>(6));
         },
         [](const ControlSession& s) -> const ControlSession::BaseSession& { return s.cursor; }},
        {"negative network type",
         [](ControlProto::RegisterSession& r) {
             r.mutable_clipboard()->mutable_sessioninfo()->mutable_streamingprotocol()->set_networktype(
                 static_cast<ControlProto::RegisterSession_StreamingProtocol_NetworkType>(-1));
         },
         [](const ControlSession& s) -> const ControlSession::BaseSession& { return s.clipboard; }},
        {"pointer setting above a byte",
         [](ControlProto::RegisterSession& r) { r.mutable_input()->mutable_mouseparams()->set_param2(300); },
         [](const ControlSession& s) -> const ControlSession::BaseSession& { return s.input; }},
    };
    for (const auto& c : cases) {
        auto reply = GrantAll();
        // A counter-offer flag must not survive either.
        reply.mutable_registersession()->mutable_video()->mutable_sessioninfo()->set_fallbackoffered(true);
        reply.mutable_registersession()->mutable_cursor()->mutable_sessioninfo()->set_fallbackoffered(true);
        reply.mutable_registersession()->mutable_clipboard()->mutable_sessioninfo()->set_fallbackoffered(
            true);
        reply.mutable_registersession()->mutable_input()->mutable_sessioninfo()->set_fallbackoffered(true);
        c.spoil(*reply.mutable_registersession());
        const auto session = ReadRegisterSession(reply);
        const auto& part = c.part(session);
        EXPECT_TRUE(part.present) << c.what;
        EXPECT_FALSE(part.granted) << c.what;
        EXPECT_FALSE(part.infoFlag) << c.what;
        // The other kinds are not affected.
        EXPECT_TRUE(session.audio.granted) << c.what;
    }
}

// infoFlag carries fallbackoffered, independent of granted. A refusal without an offer reads false
// and false. With an offer it reads not granted, flag set.
TEST(RegisterSessionReply, RefusalAndCounterOfferAreKeptApart) {
    auto reply = GrantAll();
    auto* info = reply.mutable_registersession()->mutable_audio()->mutable_sessioninfo();
    info->set_granted(false);
    info->set_fallbackoffered(false);
    auto session = ReadRegisterSession(reply);
    EXPECT_FALSE(session.audio.granted);
    EXPECT_FALSE(session.audio.infoFlag);
    info->set_fallbackoffered(true);
    session = ReadRegisterSession(reply);
    EXPECT_FALSE(session.audio.granted);
    EXPECT_TRUE(session.audio.infoFlag);
}

}  // namespace
