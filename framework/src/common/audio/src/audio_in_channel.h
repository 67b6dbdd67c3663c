#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/src/audio_format.h"
#include "core/callable_channel.h"
#include "core/cancelable_channel.h"
#include "network/io_channel.h"
#include "network/pingable_channel.h"

// What an audio-in channel tells its owner.
enum AudioInChannelNotification : std::int32_t {
    kAudioInChannelStarted = 1,
    kAudioInChannelConnected = 2,
    kAudioInChannelConnectFailed = 3,
    kAudioInChannelReceiveError = 4,
    kAudioInChannelStopped = 7,
};

// The microphone's way to the streamer, whatever its transport: the
// messages of protocol versions 0, 1 and 2 (audio data, ping, format), and a
// ring of pending messages through which the capture thread hands encoded
// frames to the engine thread without touching the socket.
//
// Wire (little-endian): byte 0 the version, byte 1 the type (0 data, 1 ping,
// 2 format). Data: v0 [0 0 seq formatTime32], v1 [1 0 seq counter32], v2
// [2 0 seq counter32 flags=1], then at most kMaxChunk bytes of one frame (v2:
// passed through Encrypt, which may append a nonce and a tag). Ping: 7 bytes
// (v0, v1 only). Format: v0 7 bytes; v1 [1 2 0 codecType 0 0 0] + the 1350
// header bytes; v2 [2 2 0 codecType 0 0 0 encrypted] + the header bytes
// through Encrypt.
//
// Threads: onEncodedFrames on any thread (the capture thread); everything
// else on the engine thread; getChannelState from any.
class AudioInChannel : public virtual IOChannel,
                       public CancelableChannel,
                       public PingableChannel,
                       public CallableChannel {
  public:
    using NotifyCallback = std::function<void(AudioInChannelNotification)>;

    static constexpr std::uint32_t kPingPeriodMs = 7500;
    static constexpr std::size_t kPendingSlots = 4;  // at most 3 messages wait
    static constexpr std::size_t kMaxChunk = 1364;
    static constexpr std::size_t kHeaderBytes = 1350;
    static constexpr std::size_t kDataHeaderV2 = 8;
    static constexpr std::size_t kDataHeaderV01 = 7;
    // Room a cipher may add after the payload (nonce and tag).
    static constexpr std::size_t kMaxCipherOverhead = 64;
    static constexpr std::size_t kSlotCapacity = kDataHeaderV2 + kMaxChunk + kMaxCipherOverhead;

    AudioInChannel(std::uint8_t version, std::uint8_t encrypted, NotifyCallback notify);
    ~AudioInChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;
    void OnReceiveError(std::int32_t status) override;

    // Any thread: queues one encoded frame, in chunks of kMaxChunk bytes.
    void onEncodedFrames(const std::uint8_t* data, std::size_t length);
    void setFormat(const RecorderAudioFormat& format);
    bool onConnected();
    void sendFormat();
    void flushPending();

    // The codec-type byte of the format message.
    static std::uint8_t GetCodecType(std::int32_t codec);

    // Messages dropped because the ring was full, and their bytes.
    std::uint64_t GetDroppedMessages() const { return m_DroppedMessages.load(); }
    std::uint8_t GetVersion() const { return m_Version; }

  protected:
    void SendPing() override;
    // Encrypts `payload` (`length` bytes, room for `capacity`) in place; the
    // new length.
    virtual std::size_t Encrypt(const std::uint8_t* header, std::size_t headerLength, std::uint8_t* payload,
                                std::size_t length, std::size_t capacity) = 0;
    void Notify(AudioInChannelNotification notification);

  private:
    struct Slot {
        std::array<std::uint8_t, kSlotCapacity> bytes{};
        std::size_t length = 0;
    };
    static void OnWake(uv_async_t* handle);
    std::int64_t NowUs() const;

    const std::uint8_t m_Version;
    const std::uint8_t m_Encrypted;
    NotifyCallback m_Notify;
    std::atomic<State> m_State{State::Stopped};

    RecorderAudioFormat m_Format;
    bool m_Connected = false;
    std::uint8_t m_Sequence = 0;          // under m_Mutex
    std::uint32_t m_PacketCounter = 0;    // under m_Mutex
    std::atomic<std::int64_t> m_FormatTimeUs{0};

    std::mutex m_Mutex;  // the ring, the counters and the wake handle
    std::array<Slot, kPendingSlots> m_Slots;
    std::size_t m_Read = 0;
    std::size_t m_Write = 0;
    uv_async_t* m_Wake = nullptr;
    std::atomic<std::uint64_t> m_DroppedMessages{0};
};
