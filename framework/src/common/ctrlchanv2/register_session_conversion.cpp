/*
 * Converts a ControlSession into the RegisterSession request, and reads the streamer's
 * RegisterSession reply back into a ControlSession. FillRegisterSession clears the request. For
 * each present part it writes the shared block through FillSessionInfo, then that kind's own
 * fields. ReadRegisterSession starts from a default ControlSession and, for each sub-message the
 * reply carries, lets ReadSessionInfo mark the part present and copy the shared block. A transport
 * or framing protocol it cannot map, or for input a pointer setting above one byte, sends the part
 * through Refuse, but the kind's own fields are still copied.
 */
#include "ctrlchanv2/register_session_conversion.h"

#include "ctrlchanv2/control_enum_conversions.h"
#include "logger/logger.h"

namespace {

// Writes only what the client asks for. The index is the caller's output for every part, not the
// part's own output, and the protocol version is left to the caller because it differs per kind.
void FillSessionInfo(ControlProto::RegisterSession_SessionInfo& info, const ControlSession::BaseSession& part,
                     uint8_t output) {
    info.set_index(output);
    auto* protocol = info.mutable_streamingprotocol();
    protocol->set_networktype(ToNetworkType(part.channelType));
    protocol->set_protocoltype(ToControlProtoProtocolType(part.protocolType));
    protocol->set_encrypted(part.encrypted);
}

// Clears both the grant and the counter-offer flag so the part is neither opened nor renegotiated;
// everything already read, the session id and port included, is kept. The log shows the stream
// type as its bit value, for example 4 for input.
void Refuse(ControlSession::BaseSession& part, StreamType type) {
    KLOG_ERROR("{}-{} streaming session reply cannot be used; treated as not granted",
               static_cast<int32_t>(type), part.output);
    part.granted = false;
    part.infoFlag = false;
}

// Reads the shared block; false when the part cannot be used as granted.
bool ReadSessionInfo(ControlSession::BaseSession& part, const ControlProto::RegisterSession_SessionInfo& info,
                     StreamType type) {
    // Set before any check, so a part that turns out unusable still reads as present; only granted
    // tells whether it may be used.
    part.present = true;
    part.granted = info.granted();
    part.sessionId = info.sessionid();
    part.output = info.index();
    part.infoFlag = info.fallbackoffered();
    const auto& protocol = info.streamingprotocol();
    part.encrypted = protocol.encrypted();
    part.port = protocol.portoffset();
    bool usable = true;
    // Both lookups run even when the first fails, so each unknown value is logged before a single
    // Refuse; a field that cannot be mapped keeps the part's previous value.
    if (auto channelType = FindChannelType(protocol.networktype())) {
        part.channelType = *channelType;
    } else {
        KLOG_WARN("Unknown network type {}", static_cast<int32_t>(protocol.networktype()));
        usable = false;
    }
    if (auto protocolType = FindProtocolType(protocol.protocoltype())) {
        part.protocolType = *protocolType;
    } else {
        KLOG_WARN("Unknown protocol type {}", static_cast<int32_t>(protocol.protocoltype()));
        usable = false;
    }
    if (!usable) {
        Refuse(part, type);
    }
    return usable;
}

}  // namespace

void FillRegisterSession(ControlProto::RegisterSession& request, const ControlSession& session,
                         uint8_t output) {
    // Clearing first keeps sub-messages from an earlier fill of the same request from being sent
    // for parts that are no longer present.
    request.Clear();
    if (session.video.present) {
        const auto& part = session.video;
        auto* video = request.mutable_video();
        auto* info = video->mutable_sessioninfo();
        FillSessionInfo(*info, part, output);
        // Video always asks for framing version 2, whatever the part holds; cursor sends its own
        // protocolVersion and the other kinds send none.
        info->mutable_streamingprotocol()->set_protocolversion(2);
        auto* resolution = video->mutable_resolution();
        resolution->set_width(part.width);
        resolution->set_height(part.height);
        resolution->set_frequency(part.frameRate);
        video->set_codec(ToControlProtoVideoCodecEnum(part.codec));
        video->set_cursormerged(part.cursorMerged);
        video->set_highcolorfidelity(part.highColorFidelity);
        video->set_hdr(part.hdr);
        video->set_maxbitrate(part.maxBitrate);
        video->set_vr(part.vr);
    }
    if (session.cursor.present) {
        auto* info = request.mutable_cursor()->mutable_sessioninfo();
        FillSessionInfo(*info, session.cursor, output);
        info->mutable_streamingprotocol()->set_protocolversion(session.cursor.protocolVersion);
    }
    if (session.input.present) {
        auto* input = request.mutable_input();
        FillSessionInfo(*input->mutable_sessioninfo(), session.input, output);
        auto* mouse = input->mutable_mouseparams();
        // The four one-byte pointer settings go in order to param1 through param4; the reply side
        // checks that they still fit a byte.
        mouse->set_param1(session.input.mouseParams[0]);
        mouse->set_param2(session.input.mouseParams[1]);
        mouse->set_param3(session.input.mouseParams[2]);
        mouse->set_param4(session.input.mouseParams[3]);
    }
    if (session.audio.present) {
        auto* audio = request.mutable_audio();
        FillSessionInfo(*audio->mutable_sessioninfo(), session.audio, output);
        audio->set_samplerate(session.audio.sampleRate);
        audio->set_bitspersample(session.audio.bitsPerSample);
        audio->set_codec(ToControlProtoAudioCodecEnum(session.audio.codec));
    }
    if (session.micro.present) {
        auto* micro = request.mutable_micro();
        FillSessionInfo(*micro->mutable_sessioninfo(), session.micro, output);
        micro->set_samplerate(session.micro.sampleRate);
        micro->set_bitspersample(session.micro.bitsPerSample);
        micro->set_codec(ToControlProtoMicroCodecEnum(session.micro.codec));
    }
    if (session.gamepad.present) {
        FillSessionInfo(*request.mutable_controller()->mutable_sessioninfo(), session.gamepad, output);
    }
    if (session.clipboard.present) {
        FillSessionInfo(*request.mutable_clipboard()->mutable_sessioninfo(), session.clipboard, output);
    }
    if (session.fileTransfer.present) {
        FillSessionInfo(*request.mutable_filetransfer()->mutable_sessioninfo(), session.fileTransfer, output);
    }
}

ControlSession ReadRegisterSession(const ControlProto::Reply& reply) {
    ControlSession session;
    // Any other reply kind yields the default-constructed session unchanged.
    if (reply.reply_case() != ControlProto::Reply::kRegisterSession) {
        return session;
    }
    const auto& granted = reply.registersession();

    if (granted.has_video()) {
        const auto& video = granted.video();
        auto& part = session.video;
        // The usable result is ignored here: a refused video part still gets its resolution, codec
        // and flags copied.
        ReadSessionInfo(part, video.sessioninfo(), StreamType::VIDEO);
        part.width = video.resolution().width();
        part.height = video.resolution().height();
        part.frameRate = video.resolution().frequency();
        part.codec = ToVideoCodecEnum(video.codec());
        part.maxBitrate = video.maxbitrate();
        part.cursorMerged = video.cursormerged();
        part.highColorFidelity = video.highcolorfidelity();
        part.hdr = video.hdr();
    }
    if (granted.has_audio()) {
        const auto& audio = granted.audio();
        auto& part = session.audio;
        ReadSessionInfo(part, audio.sessioninfo(), StreamType::AUDIO);
        part.sampleRate = audio.samplerate();
        part.bitsPerSample = audio.bitspersample();
        part.codec = ToAudioCodecEnum(audio.codec());
    }
    if (granted.has_input()) {
        const auto& input = granted.input();
        auto& part = session.input;
        const bool usable = ReadSessionInfo(part, input.sessioninfo(), StreamType::INPUT);
        const auto& mouse = input.mouseparams();
        // Read as uint32 so a value above 0xFF is seen before narrowing; for example param3 = 300
        // logs setting 3, leaves mouseParams[2] as it was and refuses the part.
        const uint32_t params[4] = {mouse.param1(), mouse.param2(), mouse.param3(), mouse.param4()};
        bool paramsFit = true;
        for (size_t i = 0; i < 4; ++i) {
            if (params[i] > 0xFF) {
                KLOG_WARN("Pointer setting {} of value {} does not fit a byte", i + 1, params[i]);
                paramsFit = false;
            } else {
                part.mouseParams[i] = static_cast<uint8_t>(params[i]);
            }
        }
        // Refused here only if ReadSessionInfo did not refuse it already, so the refusal is logged
        // once.
        if (usable && !paramsFit) {
            Refuse(part, StreamType::INPUT);
        }
    }
    if (granted.has_cursor()) {
        ReadSessionInfo(session.cursor, granted.cursor().sessioninfo(), StreamType::CURSOR);
    }
    if (granted.has_micro()) {
        const auto& micro = granted.micro();
        auto& part = session.micro;
        ReadSessionInfo(part, micro.sessioninfo(), StreamType::MICRO);
        part.sampleRate = micro.samplerate();
        part.bitsPerSample = micro.bitspersample();
        part.codec = ToMicroCodecEnum(micro.codec());
    }
    if (granted.has_controller()) {
        const auto& info = granted.controller().sessioninfo();
        ReadSessionInfo(session.gamepad, info, StreamType::CONTROLLER);
        // Only the controller reads the protocol version back from the reply; the cursor's version
        // is not read.
        session.gamepad.protocolVersion = info.streamingprotocol().protocolversion();
    }
    if (granted.has_clipboard()) {
        ReadSessionInfo(session.clipboard, granted.clipboard().sessioninfo(), StreamType::CLIPBOARD);
    }
    if (granted.has_filetransfer()) {
        const auto& fileTransfer = granted.filetransfer();
        ReadSessionInfo(session.fileTransfer, fileTransfer.sessioninfo(), StreamType::FILETRANSFER);
        // The transfer password is held as a SecretString as soon as it leaves the message.
        session.fileTransfer.password = Kestro::SecretString(fileTransfer.password());
    }
    return session;
}
