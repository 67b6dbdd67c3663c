/*
 * Turns the payloads of the streamer's notification requests into plain engine values: downed
 * channels, changed screen modes, per-output video rates, VR start-up steps and file-transfer
 * paths. Each function reads one message and keeps no state. Where a value falls outside the
 * client's range, the function logs it and returns nothing instead of a clamped value.
 */
#include "ctrlchanv2/control_notifications.h"

#include "ctrlchanv2/control_enum_conversions.h"
#include "ctrlchanv2/control_replies.h"
#include "logger/logger.h"

std::vector<DownChannel> ReadDownChannels(const ControlProto::Request_Notify& notify) {
    std::vector<DownChannel> channels;
    // The detailed list wins: when it has entries the bare kinds are never read, so a message
    // holding both yields only the listed channels with their session ids.
    if (notify.channels_size() > 0) {
        channels.reserve(static_cast<size_t>(notify.channels_size()));
        for (const auto& channel : notify.channels()) {
            channels.push_back({ToStreamType(channel.type()), static_cast<int64_t>(channel.sessionid())});
        }
        return channels;
    }
    channels.reserve(static_cast<size_t>(notify.streamkinds_size()));
    for (int kind : notify.streamkinds()) {
        // A bare kind carries no session, so -1 marks it; a message with neither list returns an
        // empty vector.
        channels.push_back({ToStreamType(kind), -1});
    }
    return channels;
}

std::vector<ScreenModes> ReadNotifyResolution(const ControlProto::Request_NotifyResolution& notify) {
    std::vector<ScreenModes> screens;
    screens.reserve(static_cast<size_t>(notify.displays_size()));
    for (const auto& display : notify.displays()) {
        ScreenModes screen;
        screen.screenIndex = display.screenindex();
        // The active mode keeps its wire position, scaling and rotation through
        // ReadScreenConfiguration, while the available modes below get fixed neutral placement.
        screen.active = ReadScreenConfiguration(display.resolution(), display.position());
        screen.available.reserve(static_cast<size_t>(display.resolutions_size()));
        for (const auto& resolution : display.resolutions()) {
            Settings::ScreenConfiguration mode;
            mode.width = resolution.width();
            mode.height = resolution.height();
            mode.rate = resolution.frequency();
            mode.posX = 0;
            mode.posY = 0;
            mode.scaling = 1.0f;
            mode.rotation = 0;
            mode.physicalSize = {};
            screen.available.push_back(mode);
        }
        screens.push_back(std::move(screen));
    }
    return screens;
}

std::optional<VideoRates> ReadNotifyVideoCommand(const ControlProto::Request_NotifyVideoCommand& notify) {
    // Example: index 261 would narrow to 5 and retarget output 5, so anything above 255 is
    // dropped.
    if (notify.index() > 0xFF) {
        KLOG_WARN("ctrlchanv2: video command for index {} names no output; ignored", notify.index());
        return std::nullopt;
    }
    return VideoRates{static_cast<uint8_t>(notify.index()), notify.bitrate(), notify.framerate()};
}

std::optional<ControlNotificationVR> ReadNotifyVR(const ControlProto::Request_NotifyVR& notify) {
    // One line per step the streamer reports, in the order it reaches them.
    static constexpr const char* kStepLines[] = {
        "ctrlchanv2: VR Starting Steam",    "ctrlchanv2: VR Waiting for Steam active user",
        "ctrlchanv2: VR Starting SteamVR", "ctrlchanv2: VR Starting proxy",
        "ctrlchanv2: VR proxy started",
    };
    const int type = notify.type();
    if (type < ControlProto::Request_NotifyVR_Type_STARTING_STEAM ||
        type > ControlProto::Request_NotifyVR_Type_VR_PROXY_STARTED) {
        KLOG_WARN("ctrlchanv2: unexpected NotifyVR message type");
        return std::nullopt;
    }
    // The table is indexed by the wire step itself, so its order must follow the wire enum from
    // STARTING_STEAM to VR_PROXY_STARTED; the range check above keeps the index inside it.
    KLOG_INFO("{}", kStepLines[type]);
    return static_cast<ControlNotificationVR>(type + 1);
}

std::vector<std::string> ReadNotifyFileTransfer(const ControlProto::Request_NotifyFileTransfer& notify) {
    return {notify.paths().begin(), notify.paths().end()};
}
