// What the application asks of a session's media managers through the
// session client. A media manager that serves one of these kinds implements
// the matching interface next to ChannelManager; the client finds it by
// dynamic_cast and answers -1937 when the kind has no manager or the manager
// offers no such operation. Each method runs on the caller's thread (the
// main thread); the managers queue the work to their own engines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app_interface/ports/client_port.h"
#include "client/file_requests.h"
#include "video/src/video_network_metrics.h"

namespace QOZ {

class VideoStreamControl {
  public:
    virtual ~VideoStreamControl() = default;
    virtual std::int32_t RequestIFrame() = 0;
    // The channel's network counters since it started; negative when there
    // are none.
    virtual std::int32_t GetNetworkMetrics(::VideoNetworkMetrics& out) = 0;
};

class InputControl {
  public:
    virtual ~InputControl() = default;
    virtual std::int32_t SendScanCode(std::uint16_t scanCode, bool pressed, std::uint64_t timestamp) = 0;
    virtual std::int32_t SendUnicode(std::uint32_t character, bool pressed, std::uint64_t timestamp) = 0;
    virtual std::int32_t SendMouseButton(std::uint8_t outputId, std::uint8_t button, std::int32_t x, std::int32_t y,
                                         bool pressed, bool positioned, std::uint64_t timestamp) = 0;
    // One axis of a wheel turn; vertical when `vertical`.
    virtual std::int32_t SendMouseWheel(std::uint64_t timestamp, std::int32_t delta, bool vertical) = 0;
    virtual std::int32_t SendTouch(const KestroTouchEvent& event) = 0;
    virtual std::int32_t SendPen(const KestroPenEvent& event) = 0;
    // Pointer motion: relative, or a position on the output's remote screen.
    virtual std::int32_t SendMouseRelative(std::int32_t dx, std::int32_t dy, std::uint64_t timestamp) = 0;
    virtual std::int32_t SendMouseAbsolute(std::uint8_t outputId, std::int32_t x, std::int32_t y,
                                           std::uint64_t timestamp) = 0;
};

class CursorControl {
  public:
    virtual ~CursorControl() = default;
    virtual void AskForNewCursor() = 0;
};

class ClipboardControl {
  public:
    virtual ~ClipboardControl() = default;
    virtual std::int32_t Request(std::uint16_t format) = 0;
    virtual std::int32_t Flush() = 0;
    virtual std::int32_t Update(std::uint16_t format) = 0;
    virtual std::int32_t SendText(const std::string& text) = 0;
};

class AudioInControl {
  public:
    virtual ~AudioInControl() = default;
    virtual void EnableRecordingDevice(bool enable) = 0;
    virtual void SelectRecordingDevice(std::uint32_t selector, bool byKind) = 0;
    virtual void FollowDefaultRecordingDevice() = 0;
    virtual void OnDeviceAdded(std::uint32_t deviceId, const std::string& name) = 0;
    virtual void OnDeviceRemoved(std::uint32_t deviceId, const std::string& name) = 0;
    virtual void OnDeviceDefaultChanged(std::uint32_t deviceId, const std::string& name) = 0;
    virtual void OnDeviceStateUpdated(std::uint32_t deviceId, const std::string& name) = 0;
};

class GamepadControl {
  public:
    virtual ~GamepadControl() = default;
    virtual std::int32_t Plug(std::uint8_t localId, std::uint32_t type) = 0;
    virtual std::int32_t Unplug(std::uint8_t localId, bool replug) = 0;
    virtual std::int32_t SendButton(std::uint8_t padId, std::uint64_t timestamp, std::uint8_t button, bool pressed,
                                    bool flag) = 0;
    virtual std::int32_t SendAxis(std::uint8_t padId, std::uint64_t timestamp, std::int32_t axis,
                                  std::int16_t value) = 0;
    virtual std::int32_t SendHat(std::uint8_t padId, float x, float y) = 0;
    virtual std::int32_t PlugReply(std::uint8_t localId, std::uint8_t remoteId, GamepadStateRecord& state) = 0;
    virtual std::int32_t OnError(std::uint8_t localId, std::uint8_t remoteId, GamepadStateRecord& state) = 0;
    // The pad an unplug reply names.
    virtual std::int32_t FindGamepadFromRemoteId(std::uint8_t remoteId, GamepadStateRecord& state) = 0;
    virtual std::int32_t SendTracking(std::uint8_t padId, std::uint64_t timestamp,
                                      const std::array<std::uint32_t, 21>& record) = 0;
    virtual std::int32_t SendVrIpd(std::uint8_t padId, std::uint64_t timestamp, std::uint32_t distance) = 0;
    virtual std::int32_t SendVrFov(std::uint8_t padId, std::uint64_t timestamp,
                                   const std::array<std::uint32_t, 4>& fov) = 0;
};

class FileTransferControl {
  public:
    virtual ~FileTransferControl() = default;
    // True when the copies were queued.
    virtual bool Upload(const std::vector<FileCopy>& copies) = 0;
    virtual bool Download(const std::vector<FileCopy>& copies) = 0;
    virtual bool Cancel(std::uint64_t transferId) = 0;
};

}  // namespace QOZ
