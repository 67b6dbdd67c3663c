/*
 * Builds audio players that share one SDL output backend across the process. A static weak pointer
 * refers to that backend, and the mutex makes the lookup-or-create step atomic between threads.
 * Once no strong reference remains, the next call starts a fresh backend.
 */
#include "sdl2/sdl_audio_player_factory.h"

#include <mutex>

#include "audio/src/audio_unit_audio_player.h"
#include "logger/logger.h"
#include "platform/audio/sdl_audio_output.h"

namespace QOZ {

std::shared_ptr<AudioPlayer> CreateSdlAudioPlayer() {
    static std::mutex mutex;
    static std::weak_ptr<KestroPlatform::SdlAudioOutputBackend> shared;
    std::shared_ptr<KestroPlatform::SdlAudioOutputBackend> backend;
    {
        std::lock_guard<std::mutex> lock(mutex);
        backend = shared.lock();
        if (!backend) {
            backend = std::make_shared<KestroPlatform::SdlAudioOutputBackend>();
            // An invalid backend is never stored in the weak pointer, so the next call tries to
            // start SDL audio again.
            if (!backend->IsValid()) {
                KLOG_ERROR("Failed to create audio player: SDL audio did not start");
                return nullptr;
            }
            shared = backend;
        }
    }
    return std::make_shared<AudioUnitAudioPlayer>(std::move(backend));
}

}  // namespace QOZ
