#include "sdl2/audio_device_port_adapter.h"

#include "platform/audio/sdl_audio_capture.h"
#include "sdl2/sdl_audio_device_manager.h"

namespace QOZ {

AudioDevicePortAdapter::AudioDevicePortAdapter(std::shared_ptr<AudioDeviceManager> manager)
    : m_Manager(std::move(manager)) {}

AudioDevicePortAdapter::~AudioDevicePortAdapter() {
    if (m_Manager) {
        m_Manager->removeListener(this);
    }
}

void AudioDevicePortAdapter::SetCallback(Callback callback) {
    if (!m_Manager) {
        return;
    }
    if (!callback) {
        m_Manager->removeListener(this);
        return;
    }
    // The two numberings agree: 0 state, 1 added, 2 removed, 3 default,
    // 4 list.
    m_Manager->addListener(this, [callback = std::move(callback)](AudioDevice::Event event, std::uint32_t id,
                                                                  const std::string& name) {
        callback(static_cast<AudioDeviceManagerPort::Event>(static_cast<std::int32_t>(event)), id, name);
    });
}

std::shared_ptr<AudioDevicePortAdapter> CreateSdlAudioDevicePort(
    std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend) {
    if (!backend) {
        backend = std::make_shared<KestroPlatform::SdlAudioCaptureBackend>();
    }
    return std::make_shared<AudioDevicePortAdapter>(std::make_shared<SdlAudioDeviceManager>(std::move(backend)));
}

}  // namespace QOZ
