#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/src/audio_frame.h"
#include "audio/src/audio_pipeline.h"
#include "core/cancelable_channel.h"
#include "network/pausable_io_channel.h"
#include "protocols/src/ktfp/connect_config.h"
#include "stats/stats_list.h"

// What an audio-out channel tells its owner.
enum AudioOutChannelNotification : std::int32_t {
    kAudioOutChannelStarted = 1,
    kAudioOutChannelReceiveError = 2,
    kAudioOutChannelConnected = 3,
    kAudioOutChannelConnectFailure = 4,
    // The codec header was refused kMaxRefusedHeaders times in a row, by the
    // decoder (or the PCM check), by the player's init, or its start.
    kAudioOutChannelDecoderInitFailed = 5,
    kAudioOutChannelPlayerInitFailed = 7,
    kAudioOutChannelPlayerStartFailed = 8,
    kAudioOutChannelStopped = 11,
};

// The connect record of every audio-out channel: connect word bytes
// 01 00 47 41, ping byte 0x70 every 7.5 s.
inline constexpr ConnectConfig kAudioOutConnectConfig{0x41470001, 0x70, 7500};

// The channel statistics record.
struct AudioOutChannelStats {
    static constexpr std::int32_t kKindUdp = 1;
    static constexpr std::int32_t kKindTcp = 2;
    std::int32_t kind = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t packetsReceived = 0;     // UDP only
    std::uint64_t droppedOldPackets = 0;  // UDP only
};

// The receive side of the VM's sound, whatever its transport: feeds each
// audio frame to the pipeline in order (the codec header first, then data,
// mute phases skipped) and asks the streamer for the header (one byte 0x47)
// while it has none. A transport (TCP, TLS, UDP) combines with it.
//
// Engine thread: start, stop, the transport callbacks and play. Any thread:
// PrintStats, GetStats, GetReceivedFrames (a recursive lock serialises them
// with play).
class AudioOutChannel : public PausableIOChannel, public CancelableChannel {
  public:
    using NotificationCallback = std::function<void(AudioOutChannelNotification)>;

    static constexpr std::uint8_t kHeaderRequest = 0x47;
    // Refused codec headers in a row before the owner is told.
    static constexpr int kMaxRefusedHeaders = 3;

    enum PlayState : std::int32_t { kWaitingForHeader = 0, kPlaying = 1, kMuted = 2 };

    AudioOutChannel(NotificationCallback callback, std::shared_ptr<AudioPipeline> pipeline);
    ~AudioOutChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnReceiveError(std::int32_t status) override;

    // Takes the frame; it is destroyed when play returns unless the
    // pipeline took it.
    void play(std::unique_ptr<AudioFrame> frame);

    virtual void PrintStats();
    virtual std::int32_t GetStats(AudioOutChannelStats& out);
    std::uint64_t GetReceivedFrames();
    PlayState GetPlayState();

  protected:
    void Notify(AudioOutChannelNotification notification);
    // The transport's frame fields into the record, then play.
    void FillNetworkStats(AudioFrame& frame, std::int64_t received, std::uint32_t emitted, std::uint8_t fid);

  private:
    void SendHeaderRequest();
    void OnHeaderRefused();

    NotificationCallback m_Callback;
    std::shared_ptr<AudioPipeline> m_Pipeline;
    std::recursive_mutex m_Mutex;
    PlayState m_PlayState = kWaitingForHeader;
    int m_RefusedHeaders = 0;
    bool m_GaveUp = false;
    StatsList m_Stats;
    std::uint8_t m_StatReceived;
    std::atomic<State> m_State{State::Stopped};
};
