// The local audio devices as the application watches them. The audio issue
// implements this port; tests use a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace QOZ {

class AudioDeviceManagerPort {
  public:
    // 0 StateUpdated, 1 DeviceAdded, 2 DeviceRemoved, 3 DefaultChanged, 4 ListUpdated
    enum class Event : int32_t { StateUpdated = 0, DeviceAdded = 1, DeviceRemoved = 2, DefaultChanged = 3,
                                 ListUpdated = 4 };
    // Runs on the manager's own thread.
    using Callback = std::function<void(Event event, uint32_t deviceId, const std::string& name)>;

    virtual ~AudioDeviceManagerPort() = default;
    // Any thread.
    virtual void SetCallback(Callback callback) = 0;
};

}  // namespace QOZ
