/*
 * Converts between the control protocol's wire enumerations and the engine's own enumerations, in
 * both directions, with no state, so calls may come in any order. Most wire-to-engine conversions
 * pair a Find function, which answers with an empty optional for a value outside its table, with a
 * To function that turns that empty result into a logged warning and a fixed default. The
 * anonymous-namespace Name helpers only format engine values for those warnings. Audio and
 * microphone codecs share one pair of table helpers because their wire numberings coincide.
 */
#include "ctrlchanv2/control_enum_conversions.h"

#include <string>

#include "logger/logger.h"

namespace {

// Engine values print by name in warnings when they have one.
std::string Name(StreamType type) {
    // When StreamTypeToString gives an empty name, the warning prints the numeric value instead.
    std::string name = StreamTypeToString(type);
    return name.empty() ? std::to_string(static_cast<int32_t>(type)) : name;
}

std::string Name(ChannelType type) {
    switch (type) {
        case ChannelType::UNDEFINED:
            return "UNDEFINED";
        case ChannelType::UDP:
            return "UDP";
        case ChannelType::TCP:
            return "TCP";
        case ChannelType::FILE:
            return "FILE";
        case ChannelType::QUIC:
            return "QUIC";
    }
    // Reached only when the value matches none of the listed enumerators, for example an integer
    // cast into the type; it is printed as its number.
    return std::to_string(static_cast<int32_t>(type));
}

std::string Name(ProtocolType type) {
    switch (type) {
        case ProtocolType::UNDEFINED:
            return "UNDEFINED";
        case ProtocolType::KUFP:
            return "KUFP";
        case ProtocolType::SKUFP:
            return "SKUFP";
        case ProtocolType::SSP:
            return "SSP";
        case ProtocolType::SCP:
            return "SCP";
        case ProtocolType::FLATBUFFERS:
            return "FLATBUFFERS";
        case ProtocolType::SFTP:
            return "SFTP";
    }
    return std::to_string(static_cast<int32_t>(type));
}

std::string Name(VideoCodecEnum codec) {
    switch (codec) {
        case VideoCodecEnum::Undefined:
            return "Undefined";
        case VideoCodecEnum::Default:
            return "Default";
        case VideoCodecEnum::H264:
            return "H264";
        case VideoCodecEnum::H265:
            return "H265";
        case VideoCodecEnum::AV1:
            return "AV1";
    }
    return std::to_string(static_cast<int32_t>(codec));
}

std::string Name(AudioCodecEnum codec) {
    switch (codec) {
        case AudioCodecEnum::Undefined:
            return "Undefined";
        case AudioCodecEnum::Default:
            return "Default";
        case AudioCodecEnum::Opus:
            return "Opus";
        case AudioCodecEnum::Pcm:
            return "Pcm";
        case AudioCodecEnum::Flac:
            return "Flac";
    }
    return std::to_string(static_cast<int32_t>(codec));
}

// The three audio codec enumerations share their numbering (PCM 0, OPUS 1,
// FLAC 2); the engine's is in another order.
std::optional<AudioCodecEnum> FindAudioCodec(int32_t value) {
    switch (value) {
        case 0:
            return AudioCodecEnum::Pcm;
        case 1:
            return AudioCodecEnum::Opus;
        case 2:
            return AudioCodecEnum::Flac;
        default:
            return std::nullopt;
    }
}

std::optional<int32_t> FindWireAudioCodec(AudioCodecEnum codec) {
    switch (codec) {
        case AudioCodecEnum::Pcm:
            return 0;
        case AudioCodecEnum::Opus:
            return 1;
        case AudioCodecEnum::Flac:
            return 2;
        // Undefined, Default and any unlisted value have no wire number, so both audio and
        // microphone conversions fall back to PCM for them.
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<StreamType> FindStreamType(int32_t value) {
    // The range 0..7 keeps the shift within the low eight bits and never shifts by a negative
    // amount; for example, wire 3 gives engine bit 1 << 3 = 8.
    if (value < 0 || value > 7) {
        return std::nullopt;
    }
    return static_cast<StreamType>(1 << value);
}

std::optional<ChannelType> FindChannelType(int32_t value) {
    switch (value) {
        // Only three network types exist on the wire, so an engine FILE or UNDEFINED channel never
        // comes back from here.
        case ControlProto::RegisterSession_StreamingProtocol_NetworkType_UDP:
            return ChannelType::UDP;
        case ControlProto::RegisterSession_StreamingProtocol_NetworkType_TCP:
            return ChannelType::TCP;
        case ControlProto::RegisterSession_StreamingProtocol_NetworkType_QUIC:
            return ChannelType::QUIC;
        default:
            return std::nullopt;
    }
}

std::optional<ProtocolType> FindProtocolType(int32_t value) {
    // The wire numbers 0..5 map onto engine values 1..6, for example wire 0 to engine 1, leaving
    // engine 0 for UNDEFINED.
    if (value < 0 || value > 5) {
        return std::nullopt;
    }
    return static_cast<ProtocolType>(value + 1);
}

StreamType ToStreamType(int32_t value) {
    if (auto type = FindStreamType(value)) {
        return *type;
    }
    KLOG_WARN("Unknown stream type {}", value);
    return StreamType::UNDEFINED;
}

ChannelType ToChannelType(int32_t value) {
    if (auto type = FindChannelType(value)) {
        return *type;
    }
    KLOG_WARN("Unknown network type {}", value);
    // Unlike the stream and protocol conversions, an unknown network type falls back to UDP rather
    // than to an undefined value.
    return ChannelType::UDP;
}

ProtocolType ToProtocolType(int32_t value) {
    if (auto type = FindProtocolType(value)) {
        return *type;
    }
    KLOG_WARN("Unknown protocol type {}", value);
    return ProtocolType::UNDEFINED;
}

VideoCodecEnum ToVideoCodecEnum(int32_t value) {
    // Wire values 0..2 shift up by two into the engine numbering, so wire 1 becomes engine value
    // 3; anything else becomes H264.
    if (value >= 0 && value <= 2) {
        return static_cast<VideoCodecEnum>(value + 2);
    }
    KLOG_WARN("Unknown codec enum {}", value);
    return VideoCodecEnum::H264;
}

AudioCodecEnum ToAudioCodecEnum(int32_t value) {
    if (auto codec = FindAudioCodec(value)) {
        return *codec;
    }
    KLOG_WARN("Unknown audio codec enum {}", value);
    return AudioCodecEnum::Opus;
}

// Uses the same table and the same Opus fallback as the audio codec, differing only in the warning
// text.
AudioCodecEnum ToMicroCodecEnum(int32_t value) {
    if (auto codec = FindAudioCodec(value)) {
        return *codec;
    }
    KLOG_WARN("Unknown micro codec enum {}", value);
    return AudioCodecEnum::Opus;
}

DisplayConfigStatus ToDisplayConfigStatus(int32_t value) {
    // Wire and engine numbering coincide over 0..3, so the value is cast unchanged; only the
    // out-of-range case needs a default.
    if (value >= 0 && value <= 3) {
        return static_cast<DisplayConfigStatus>(value);
    }
    KLOG_WARN("Unknown display config status {}", value);
    return DisplayConfigStatus::UnknownError;
}

InitVRStatusReturnCode ToReturnCode(int32_t value) {
    if (value >= 0 && value <= 10) {
        return static_cast<InitVRStatusReturnCode>(value);
    }
    KLOG_WARN("Unknown return code {}", value);
    return InitVRStatusReturnCode::UnknownError;
}

std::optional<ControlProto::StreamKind> FindControlProtoStreamKind(StreamType type) {
    // Inverse of FindStreamType: the loop accepts only a value with exactly one of bits 0..7 set,
    // so bits 8 give kind 3, while zero or a value with two bits set matches nothing.
    const auto bits = static_cast<uint32_t>(type);
    for (int32_t kind = 0; kind <= 7; ++kind) {
        if (bits == (1u << kind)) {
            return static_cast<ControlProto::StreamKind>(kind);
        }
    }
    return std::nullopt;
}

ControlProto::StreamKind ToControlProtoStreamType(StreamType type) {
    if (auto kind = FindControlProtoStreamKind(type)) {
        return *kind;
    }
    KLOG_WARN("Unknown stream type {}", Name(type));
    // An unmappable stream type is sent as VIDEO, the kind with wire number 0.
    return ControlProto::VIDEO;
}

ControlProto::RegisterSession_StreamingProtocol_NetworkType ToNetworkType(ChannelType type) {
    switch (type) {
        case ChannelType::UDP:
            return ControlProto::RegisterSession_StreamingProtocol_NetworkType_UDP;
        case ChannelType::TCP:
            return ControlProto::RegisterSession_StreamingProtocol_NetworkType_TCP;
        case ChannelType::QUIC:
            return ControlProto::RegisterSession_StreamingProtocol_NetworkType_QUIC;
        default:
            break;
    }
    KLOG_WARN("Unknown channel type {}", Name(type));
    return ControlProto::RegisterSession_StreamingProtocol_NetworkType_UDP;
}

ControlProto::RegisterSession_StreamingProtocol_ProtocolType ToControlProtoProtocolType(ProtocolType type) {
    // Inverse of FindProtocolType: engine values 1..6 map to wire 0..5, so engine UNDEFINED (0)
    // falls outside and is sent as KUFP.
    const auto value = static_cast<int32_t>(type);
    if (value >= 1 && value <= 6) {
        return static_cast<ControlProto::RegisterSession_StreamingProtocol_ProtocolType>(value - 1);
    }
    KLOG_WARN("Unknown protocol type {}", Name(type));
    return ControlProto::RegisterSession_StreamingProtocol_ProtocolType_KUFP;
}

ControlProto::RegisterSession_Video_Codec ToControlProtoVideoCodecEnum(VideoCodecEnum codec) {
    const auto value = static_cast<int32_t>(codec);
    // Engine codec values 2..4 map to wire 0..2, for example engine 4 becomes wire 2; Undefined
    // and Default fall back to H264.
    if (value >= 2 && value <= 4) {
        return static_cast<ControlProto::RegisterSession_Video_Codec>(value - 2);
    }
    KLOG_WARN("Unknown codec type {}", Name(codec));
    return ControlProto::RegisterSession_Video_Codec_H264;
}

ControlProto::RegisterSession_Audio_Codec ToControlProtoAudioCodecEnum(AudioCodecEnum codec) {
    if (auto wire = FindWireAudioCodec(codec)) {
        // The shared audio numbering is cast straight into the audio wire enumeration.
        return static_cast<ControlProto::RegisterSession_Audio_Codec>(*wire);
    }
    KLOG_WARN("Unknown audio codec type {}", Name(codec));
    return ControlProto::RegisterSession_Audio_Codec_PCM;
}

ControlProto::RegisterSession_Micro_Codec ToControlProtoMicroCodecEnum(AudioCodecEnum codec) {
    if (auto wire = FindWireAudioCodec(codec)) {
        // The same shared numbering is cast into the microphone wire enumeration, which uses it
        // too.
        return static_cast<ControlProto::RegisterSession_Micro_Codec>(*wire);
    }
    KLOG_WARN("Unknown audio codec type {}", Name(codec));
    return ControlProto::RegisterSession_Micro_Codec_PCM;
}
