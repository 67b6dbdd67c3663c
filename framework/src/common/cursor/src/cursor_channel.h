#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/cancelable_channel.h"
#include "cursor/src/cursor_frame.h"
#include "cursor/src/cursor_frame_dumper.h"
#include "cursor/src/cursor_processor.h"
#include "network/pausable_io_channel.h"
#include "protocols/src/ktfp/connect_config.h"

enum class CursorChannelNotification : std::uint8_t {
    Started = 1,
    ReceiveError = 2,
    ConnectFailed = 3,
    Connected = 4,
    Stopped = 5,
};

// The cursor stream's descriptor: connect word 01 00 43 41, ping byte 0x70,
// a ping every 7.5 s.
inline constexpr ConnectConfig kCursorConnectConfig{0x41430001, 0x70, 7500};

// What the cursor transports share: the processor that turns frames into
// images, the optional dumper, the pause switch and the state handling.
//
// Everything on the channel's engine thread, except setPaused and
// getChannelState (any thread).
class CursorChannel : public PausableIOChannel, public CancelableChannel {
  public:
    using NotificationCallback = std::function<void(CursorChannelNotification)>;

    // The single byte that asks the streamer to send the cursor again.
    static constexpr std::uint8_t kCursorRequest = 0x64;

    CursorChannel(CursorProcessor::Callback cursorCallback, NotificationCallback notify);
    ~CursorChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;

    // Asks the streamer to send the current cursor again: one raw byte
    // 0x64. False when the channel does not run or the send failed.
    virtual bool AskForNewCursor() = 0;

    // Replaces the dumper with one writing to `directory`; always true.
    bool EnableFrameDump(const std::string& directory);
    bool DisableFrameDump();

    std::uint64_t GetDroppedFrameCount() const { return m_DroppedFrames; }

  protected:
    void Notify(CursorChannelNotification notification);
    // Dumps, checks and processes one received frame.
    void HandleFrame(const CursorFrame& frame);
    // Sends the cursor request with the transport's immediate send.
    bool SendCursorRequest(bool transportRunning);

  private:
    std::atomic<State> m_State{State::Stopped};
    NotificationCallback m_Notify;
    CursorProcessor m_Processor;
    std::unique_ptr<CursorFrameDumper> m_Dumper;
    std::uint64_t m_DroppedFrames = 0;
};
