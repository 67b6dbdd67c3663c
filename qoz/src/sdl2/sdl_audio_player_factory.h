// The front end's audio player: the player of the VM's sound on SDL2's
// default output device. Any thread; the output backend is shared by every
// player of the process.
#pragma once

#include <memory>

#include "audio/src/audio_player.h"

namespace QOZ {

// A new player, or null when SDL's audio cannot start.
std::shared_ptr<AudioPlayer> CreateSdlAudioPlayer();

}  // namespace QOZ
