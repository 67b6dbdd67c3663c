// The streaming sessions of one registration: what the client asks the
// streamer for and what the streamer grants, one part per media kind.
// Plain value: built on one thread and handed over whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ctrlchanv2/audio_codec_enum.h"
#include "ctrlchanv2/channel_type.h"
#include "ctrlchanv2/protocol_type.h"
#include "ctrlchanv2/video_codec_enum.h"
#include "logger/secret.h"

struct ControlSession {
    // The part every media kind shares.
    struct BaseSession {
        bool present = false;  // asked for (request) or contained in the reply
        bool granted = false;
        uint32_t sessionId = 0;
        uint32_t output = 0;
        ChannelType channelType = ChannelType::UDP;
        uint32_t port = 0;  // offset from the streamer's base port
        bool encrypted = false;
        bool infoFlag = false;  // a refusal comes with the streamer's counter-offer
        ProtocolType protocolType = ProtocolType::UNDEFINED;
        bool operator==(const BaseSession&) const = default;
    };

    struct Video : BaseSession {
        uint32_t width = 0;
        uint32_t height = 0;
        float frameRate = 0.0f;
        VideoCodecEnum codec = VideoCodecEnum::H264;
        bool cursorMerged = false;
        bool highColorFidelity = false;
        bool hdr = false;
        uint32_t maxBitrate = 0;  // bits per second
        bool vr = false;
        bool operator==(const Video&) const = default;
    };

    // Sound from the VM and the microphone.
    struct Audio : BaseSession {
        uint32_t sampleRate = 0;
        uint32_t bitsPerSample = 0;
        AudioCodecEnum codec = AudioCodecEnum::Undefined;
        bool operator==(const Audio&) const = default;
    };

    struct Input : BaseSession {
        std::array<uint8_t, 4> mouseParams{};
        bool operator==(const Input&) const = default;
    };

    struct Cursor : BaseSession {
        uint32_t protocolVersion = 0;  // sent only
        bool operator==(const Cursor&) const = default;
    };

    struct Gamepad : BaseSession {
        uint32_t protocolVersion = 0;  // received only; 0 means version 2
        bool operator==(const Gamepad&) const = default;
    };

    struct FileTransfer : BaseSession {
        Kestro::SecretString password;  // received only: the SFTP password of the session
        bool operator==(const FileTransfer&) const = default;
    };

    Video video;
    Audio audio;
    Input input;
    Cursor cursor;
    Audio micro;
    Gamepad gamepad;
    BaseSession clipboard;
    FileTransfer fileTransfer;
    bool operator==(const ControlSession&) const = default;
};
