#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/src/audio_format.h"
#include "stats/stats_list.h"

// The player's statistics: output buffers presented, those that needed
// silence, and the ring buffer's catch-ups.
struct AudioPlayerStats {
    std::uint64_t presented = 0;
    std::uint64_t silenced = 0;
    std::uint32_t catchUps = 0;
};

// Plays decoded PCM. The audio-out pipeline calls init, start, then write
// repeatedly, then stop and uninit, all on the audio-out engine thread; the
// platform's output pulls the samples on its own audio thread. Results are 0
// for success and -1 for failure.
class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
  public:
    virtual ~AudioPlayer() = default;

    virtual int init(const AudioFormat& format) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int uninit() = 0;
    // Queues `frames` frames of interleaved samples of the init format.
    virtual int write(const std::uint8_t* data, std::size_t frames) = 0;
    virtual int getStats(AudioPlayerStats& stats) = 0;

    virtual void setPlaybackRate(float /*rate*/) {}
    virtual bool enableFrameDump(const std::string& /*directory*/, const AudioFormat& /*format*/) { return true; }
    virtual bool disableFrameDump() { return true; }

  protected:
    AudioPlayer() = default;
};
