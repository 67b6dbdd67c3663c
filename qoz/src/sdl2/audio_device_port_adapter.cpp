/*
 * Adapts an AudioDeviceManager to the application's device port and builds the two configurations
 * used by the front end. SetCallback registers a single listener keyed by the adapter's address
 * and forwards manager events under the port's event type. CreateAudioDevicePort also starts a
 * device watcher, while CreateSdlAudioDevicePort does not.
 */
#include "sdl2/audio_device_port_adapter.h"

#include <stdlib.h>

#include "audio/src/osx_audio_device_manager.h"
#include "platform/audio/sdl_audio_capture.h"
#include "sdl2/sdl_audio_device_manager.h"

namespace QOZ {

AudioDevicePortAdapter::AudioDevicePortAdapter(std::shared_ptr<AudioDeviceManager> manager,
                                               std::shared_ptr<AudioDeviceWatcher> watcher)
    : m_Manager(std::move(manager)), m_Watcher(std::move(watcher)) {}

AudioDevicePortAdapter::~AudioDevicePortAdapter() {
    // Removes the listener registered under this address, so the manager does not keep calling the
    // adapter's forwarding lambda after the adapter is gone.
    if (m_Manager) {
        m_Manager->removeListener(this);
    }
}

void AudioDevicePortAdapter::SetCallback(Callback callback) {
    if (!m_Manager) {
        return;
    }
    // An empty callback unregisters instead of installing a lambda that would call nothing.
    if (!callback) {
        m_Manager->removeListener(this);
        return;
    }
    // The two numberings agree: 0 state, 1 added, 2 removed, 3 default,
    // 4 list.
    m_Manager->addListener(this, [callback = std::move(callback)](AudioDevice::Event event, std::uint32_t id,
                                                                  const std::string& name) {
        // Casting through the integer value relies on the two enums keeping the same numbering.
        callback(static_cast<AudioDeviceManagerPort::Event>(static_cast<std::int32_t>(event)), id, name);
    });
}

std::shared_ptr<AudioDevicePortAdapter> CreateSdlAudioDevicePort(
    std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend) {
    // A null backend is replaced by the SDL capture backend.
    if (!backend) {
        backend = std::make_shared<KestroPlatform::SdlAudioCaptureBackend>();
    }
    return std::make_shared<AudioDevicePortAdapter>(std::make_shared<SdlAudioDeviceManager>(std::move(backend)));
}

std::shared_ptr<AudioDevicePortAdapter> CreateAudioDevicePort(
    AudioDeviceWatcher::Scheduler scheduler, std::shared_ptr<KestroPlatform::AudioCaptureBackend> backend) {
    if (!backend) {
        backend = std::make_shared<KestroPlatform::SdlAudioCaptureBackend>();
    }
    std::shared_ptr<AudioDeviceManager> manager;
    // Only the variable's presence is checked; any value, including an empty one, selects the SDL
    // manager.
    if (::getenv("KESTRO_USE_SDL_RECORDER") != nullptr) {
        manager = std::make_shared<SdlAudioDeviceManager>(backend);
    } else {
        manager = std::make_shared<OsxAudioDeviceManager>(backend);
    }
    // The watcher shares the backend and manager and starts at once, before the adapter exists, so
    // changes it reports go to the manager even while no callback is set.
    auto watcher = std::make_shared<AudioDeviceWatcher>(backend, manager, std::move(scheduler));
    watcher->Start();
    return std::make_shared<AudioDevicePortAdapter>(std::move(manager), std::move(watcher));
}

}  // namespace QOZ
