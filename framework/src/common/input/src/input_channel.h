#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/cancelable_channel.h"
#include "input/src/input_records.h"
#include "logger/log_throttle.h"
#include "logger/secret.h"
#include "network/message_io_channel.h"
#include "network/pingable_channel.h"

enum class InputChannelNotification : std::uint8_t {
    Started = 1,
    ReceiveError = 2,
    ConnectFailed = 3,
    SslError = 4,
    SslConnected = 5,
    Connected = 6,
    Stopped = 7,
};

// The common part of the binary input channels: builds one record per input
// event in the channel's format version (0, 1 or 2), numbers them, limits
// mouse traffic to the mouse rate, queues them for the engine thread, pings
// the streamer, and reads the position records it sends back. The transport
// classes add the socket.
//
// Threads: the send operations run on the caller's thread (the input
// manager's, one thread for all pointer operations of a channel); start,
// stop, HandleInputMsg, the timers and both callbacks on the engine thread.
//
// A release (key up, button up) is never lost to a full queue: it waits in a
// small backlog that goes out before the next record. Other records refused
// by a full queue are dropped and counted.
class InputChannel : public MessageIOChannel, public PingableChannel, public CancelableChannel {
  public:
    using Clock = std::function<std::uint64_t()>;  // steady clock, nanoseconds
    using PositionCallback = std::function<void(std::uint64_t x, std::uint64_t y, std::uint8_t streamIndex)>;
    using NotificationCallback = std::function<void(InputChannelNotification)>;

    static constexpr std::size_t kScratchBufferSize = 1500;
    // Bytes of a datagram that records may fill: the rest is kept for the
    // marker and what the cipher adds (nonce and tag).
    static constexpr std::size_t kRecordRoom = kScratchBufferSize - 64;
    static constexpr std::uint32_t kPingPeriodMs = 7500;
    static constexpr std::uint16_t kMaxMouseRate = 250;
    static constexpr std::uint32_t kConnectRetryMs = 1000;
    // Releases that may wait for room in the queue.
    static constexpr std::size_t kReleaseBacklog = 64;

    // `scratchSize`: the largest message the channel writes (the binary
    // records need kScratchBufferSize).
    InputChannel(std::uint8_t version, Kestro::SecretBytes keyBytes, PositionCallback onPosition,
                 NotificationCallback onNotification, std::size_t scratchSize = kScratchBufferSize);
    ~InputChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;

    // Send operations (caller's thread). True when the record was handed to
    // the queue (or held by the rate limit, or kept in the release backlog).
    // A time of 0 means now (steady clock, ns), except for onScanCodeEvent.
    virtual bool onVirtualKeyEvent(std::uint8_t keyCode, bool down, std::uint64_t time);
    virtual bool onScanCodeEvent(std::int32_t code, bool down, std::uint64_t time);
    virtual bool onUnicodeEvent(std::uint32_t code, bool down, std::uint64_t time);
    virtual bool onFingerMoveEvent(std::uint8_t streamIndex, std::uint8_t extra, std::uint16_t x, std::uint16_t y,
                                   std::uint64_t time);
    virtual bool onFingerTouchEvent(std::uint8_t streamIndex, std::uint8_t extra, std::int32_t x, std::int32_t y,
                                    bool down, std::uint64_t time);
    virtual bool onMouseHScrollEvent(std::uint64_t time, double amount);
    virtual bool onMouseVScrollEvent(std::uint64_t time, double amount);
    virtual bool onMouseAbsoluteMoveEvent(std::uint8_t streamIndex, std::uint16_t x, std::uint16_t y,
                                          std::uint64_t time);
    virtual bool onMouseButtonEvent(std::uint8_t streamIndex, std::uint32_t button, std::int32_t x, std::int32_t y,
                                    bool down, std::uint8_t absolute, std::uint64_t time);
    bool onMouseLeftButtonEvent(std::uint8_t streamIndex, std::int32_t x, std::int32_t y, bool down,
                                std::uint8_t absolute, std::uint64_t time);
    bool onMouseRightButtonEvent(std::uint8_t streamIndex, std::int32_t x, std::int32_t y, bool down,
                                 std::uint8_t absolute, std::uint64_t time);
    bool onMouseMiddleButtonEvent(std::uint8_t streamIndex, std::int32_t x, std::int32_t y, bool down,
                                  std::uint8_t absolute, std::uint64_t time);
    bool onMouseX1ButtonEvent(std::uint8_t streamIndex, std::int32_t x, std::int32_t y, bool down,
                              std::uint8_t absolute, std::uint64_t time);
    bool onMouseX2ButtonEvent(std::uint8_t streamIndex, std::int32_t x, std::int32_t y, bool down,
                              std::uint8_t absolute, std::uint64_t time);
    bool onMouseRelativeMoveEvent(std::int32_t dx, std::int32_t dy, std::uint64_t time);
    virtual bool onMouseRelativeMoveList(std::list<std::unique_ptr<RelativeMouseInputBaseModel>> moves);
    // Sends what the rate limit still holds once its window is over: the
    // last absolute position that was held back and the pending relative
    // moves. The owner calls it from its own timer on the caller's thread;
    // true when nothing was due or it was queued.
    bool FlushHeldMoves(std::uint64_t time);
    // True while FlushHeldMoves has something to send (caller's thread).
    bool HasHeldMoves() const { return m_HeldAbsolute.held || !m_PendingRelative.empty(); }

    // A connect record of the channel's version; false for another version.
    bool SendConnect();
    // Moves per second, at most 250. 0 is refused (false, nothing changes).
    bool SetMouseRate(std::uint16_t rate);
    std::uint16_t GetMouseRate() const { return m_MouseRate; }
    std::uint64_t GetPeriodNs() const { return m_PeriodNs; }
    std::size_t GetPendingRelativeCount() const { return m_PendingRelative.size(); }

    // One received position record (engine thread); `size` bytes are read at
    // most.
    void HandleInputMsg(const std::uint8_t* data, std::size_t size);

    // Engine thread: the connect record repeats every second until the
    // first position record.
    bool ArmConnectTimer(uv_loop_s* loop);
    bool ClearConnectTimer();

    std::uint8_t GetVersion() const { return m_Version; }
    // Records dropped because the queue was full or stopped.
    std::uint64_t GetDroppedRecordCount() const { return m_Dropped.load(); }
    std::size_t GetBacklogSize();

    // Tests: the clock read for a time of 0.
    void SetClock(Clock clock) { m_Clock = std::move(clock); }

  protected:
    enum class Counter { Pointer, Button, Keyboard, Touch, Pen };
    // The counter's value before the increment (wraps after 255).
    std::uint8_t NextSequence(Counter counter);
    // Hands a position to the position callback (engine thread).
    void DeliverPosition(std::int64_t x, std::int64_t y, std::uint8_t streamIndex);
    void Notify(InputChannelNotification notification);
    void SendPing() override;
    std::uint64_t Now() const;

    // Builds the record of kind `V0` in the channel's version.
    template <class V0, class... Args>
    std::unique_ptr<InputModel> MakeRecord(std::uint8_t sequence, Args&&... args);
    // Queues one record; a refused release goes to the backlog.
    bool Queue(std::unique_ptr<InputModel> record, bool isRelease);
    // Sends what waits in the release backlog, oldest first.
    void DrainBacklog();

  private:
    bool SendAbsolute(std::uint8_t streamIndex, std::uint16_t x, std::uint16_t y, std::uint64_t time);
    static void OnConnectTimer(uv_timer_t* timer);

    std::atomic<State> m_State{State::Stopped};
    NotificationCallback m_OnNotification;
    std::uint8_t m_Version;
    Kestro::SecretBytes m_KeyBytes;
    PositionCallback m_OnPosition;
    std::atomic<std::uint8_t> m_PointerCounter{0};
    std::atomic<std::uint8_t> m_ButtonCounter{0};
    std::atomic<std::uint8_t> m_KeyboardCounter{0};
    std::atomic<std::uint8_t> m_TouchCounter{0};
    std::atomic<std::uint8_t> m_PenCounter{0};
    std::uint8_t m_LastPositionSequence = 0;
    std::uint8_t m_LastStreamIndex = 0;

    // Mouse rate state: caller's thread only.
    std::uint64_t m_NextAbsoluteTime = 0;
    std::uint64_t m_NextRelativeTime = 0;
    std::list<std::unique_ptr<RelativeMouseInputBaseModel>> m_PendingRelative;
    struct HeldAbsolute {
        bool held = false;
        std::uint8_t streamIndex = 0;
        std::uint16_t x = 0;
        std::uint16_t y = 0;
    } m_HeldAbsolute;
    std::uint16_t m_MouseRate = kMaxMouseRate;
    std::uint64_t m_PeriodMs = 1000 / kMaxMouseRate;
    std::uint64_t m_PeriodNs = 1'000'000'000 / kMaxMouseRate - 500'000;

    uv_timer_t* m_ConnectTimer = nullptr;
    Clock m_Clock;
    std::atomic<std::uint64_t> m_Dropped{0};
    LogThrottle m_PositionThrottle;
    std::mutex m_BacklogMutex;
    std::deque<std::unique_ptr<BaseMessage>> m_Backlog;
};

template <class V0, class... Args>
std::unique_ptr<InputModel> InputChannel::MakeRecord(std::uint8_t sequence, Args&&... args) {
    switch (m_Version) {
        case 0:
            return std::make_unique<V0>(std::forward<Args>(args)...);
        case 1:
            return std::make_unique<InputV1Record<V0>>(sequence, std::forward<Args>(args)...);
        case 2:
            return std::make_unique<InputV2Record<V0>>(sequence, std::forward<Args>(args)...);
        default:
            return nullptr;
    }
}
