// The sound and microphone managers of a session as the session client
// reaches them: the microphone's device requests go through its control
// interface. Made by SessionManagerFactory; main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio_in_manager.h"
#include "client/media_controls.h"

namespace QOZ {

class SessionAudioInManager : public AudioInManager, public AudioInControl {
  public:
    using AudioInManager::AudioInManager;

    void EnableRecordingDevice(bool enable) override { AudioInManager::EnableRecordingDevice(enable); }
    // By kind: the system's default device; otherwise the device of that id.
    void SelectRecordingDevice(std::uint32_t selector, bool byKind) override {
        AudioInManager::SelectRecordingDevice(selector, byKind);
    }
    void FollowDefaultRecordingDevice() override { AudioInManager::FollowDefaultRecordingDevice(); }
    void OnDeviceAdded(std::uint32_t deviceId, const std::string& name) override {
        AudioInManager::OnDeviceAdded(deviceId, name);
    }
    void OnDeviceRemoved(std::uint32_t deviceId, const std::string& name) override {
        AudioInManager::OnDeviceRemoved(deviceId, name);
    }
    void OnDeviceDefaultChanged(std::uint32_t deviceId, const std::string& name) override {
        AudioInManager::OnDefaultRecordingDeviceChanged(deviceId, name);
    }
    void OnDeviceStateUpdated(std::uint32_t deviceId, const std::string& name) override {
        AudioInManager::OnDeviceStateUpdated(deviceId, name);
    }
};

}  // namespace QOZ
