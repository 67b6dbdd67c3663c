// Conversions between the control protocol's enumerations and the engine's
// own values. The protocol numbers its enumerations from 0 in its own order;
// the engine uses bits for stream and channel types and starts its codecs at
// 2, so mixing the two up is easy: every such mapping goes through here.
//
// Every function is total: a value outside its table is logged as a warning
// and replaced by the table's default. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/channel_type.h"
#include "ctrlchanv2/control_proto.pb.h"
#include "ctrlchanv2/display_config_status.h"
#include "ctrlchanv2/init_vr_status_return_code.h"
#include "ctrlchanv2/protocol_type.h"
#include "ctrlchanv2/stream_type.h"
#include "ctrlchanv2/video_codec_enum.h"

// Protocol to engine. The argument is the raw wire value: enumerations are
// open, so any 32-bit value may arrive; a negative one is outside every table.
StreamType ToStreamType(int32_t value);                    // VIDEO 0.. -> 1 << v; else UNDEFINED
ChannelType ToChannelType(int32_t value);                  // UDP/TCP/QUIC -> 1/2/4; else UDP
ProtocolType ToProtocolType(int32_t value);                // KUFP 0.. -> v + 1; else UNDEFINED
VideoCodecEnum ToVideoCodecEnum(int32_t value);            // H264 0.. -> v + 2; else H264
AudioCodecEnum ToAudioCodecEnum(int32_t value);            // PCM/OPUS/FLAC; else Opus
AudioCodecEnum ToMicroCodecEnum(int32_t value);            // PCM/OPUS/FLAC; else Opus
DisplayConfigStatus ToDisplayConfigStatus(int32_t value);  // 0..3; else UnknownError
InitVRStatusReturnCode ToReturnCode(int32_t value);        // 0..10; else UnknownError

// The same tables without the substitution, for callers that must refuse a
// value rather than guess: nothing when the value is outside the table.
std::optional<StreamType> FindStreamType(int32_t value);
std::optional<ChannelType> FindChannelType(int32_t value);
std::optional<ProtocolType> FindProtocolType(int32_t value);

// Engine to protocol.
ControlProto::StreamKind ToControlProtoStreamType(StreamType type);                           // else VIDEO
ControlProto::RegisterSession_StreamingProtocol_NetworkType ToNetworkType(ChannelType type);  // else UDP
ControlProto::RegisterSession_StreamingProtocol_ProtocolType ToControlProtoProtocolType(
    ProtocolType type);                                                                        // else KUFP
ControlProto::RegisterSession_Video_Codec ToControlProtoVideoCodecEnum(VideoCodecEnum codec);  // else H264
ControlProto::RegisterSession_Audio_Codec ToControlProtoAudioCodecEnum(AudioCodecEnum codec);  // else PCM
ControlProto::RegisterSession_Micro_Codec ToControlProtoMicroCodecEnum(AudioCodecEnum codec);  // else PCM

// Nothing when the engine stream type has no protocol kind (UNDEFINED,
// MAX_VALUE, anything that is not a single known bit).
std::optional<ControlProto::StreamKind> FindControlProtoStreamKind(StreamType type);
