// Reading the notifications the streamer sends as requests. The client never
// answers them. Pure functions on plain values: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctrlchanv2/control_notification_vr.h"
#include "ctrlchanv2/control_proto.pb.h"
#include "ctrlchanv2/stream_type.h"
#include "settings/settings.h"

// One media channel that went down. sessionId is -1 when the streamer named
// only the kind.
struct DownChannel {
    StreamType type = StreamType::UNDEFINED;
    int64_t sessionId = -1;
    bool operator==(const DownChannel&) const = default;
};

// The channels of a CHANNEL_DOWN notification, in message order: the listed
// channels when there are any (the bare kinds are then ignored), else the bare
// kinds. Empty when the streamer named none.
std::vector<DownChannel> ReadDownChannels(const ControlProto::Request_Notify& notify);

// One remote screen whose modes changed.
struct ScreenModes {
    uint32_t screenIndex = 0;
    Settings::ScreenConfiguration active;  // physical size 0 by 0
    // Each at position 0,0, scaling 1, no rotation, physical size 0 by 0.
    std::vector<Settings::ScreenConfiguration> available;
};

std::vector<ScreenModes> ReadNotifyResolution(const ControlProto::Request_NotifyResolution& notify);

struct VideoRates {
    uint8_t index = 0;       // video session (output) index
    uint32_t bitrate = 0;    // bits per second
    float frameRate = 0.0f;  // frames per second
};

// Nothing (logged) when the index is not an 8-bit output index: keeping its
// low byte would change the rates of another screen.
std::optional<VideoRates> ReadNotifyVideoCommand(const ControlProto::Request_NotifyVideoCommand& notify);

// Nothing (logged) for a step the client does not know.
std::optional<ControlNotificationVR> ReadNotifyVR(const ControlProto::Request_NotifyVR& notify);

// The paths on the VM, in order, as the streamer wrote them.
std::vector<std::string> ReadNotifyFileTransfer(const ControlProto::Request_NotifyFileTransfer& notify);
