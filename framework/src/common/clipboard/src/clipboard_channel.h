#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clipboard/src/clipboard_messages.h"
#include "clipboard/src/clipboard_stream_reader.h"
#include "core/cancelable_channel.h"
#include "network/message_io_channel.h"

enum class ClipboardChannelNotification : std::uint8_t {
    Started = 1,
    ReceiveError = 2,
    ConnectFailed = 3,
    Connected = 4,
    Stopped = 5,
    SslError = 6,
    SslConnected = 8,
};

// The five callbacks of a clipboard channel, all required; they run on the
// channel's engine thread in the order the messages arrive.
struct ClipboardChannelCallbacks {
    std::function<void(ClipboardChannelNotification)> notify;
    std::function<void()> flush;
    std::function<void(std::uint16_t format)> update;
    std::function<void(std::uint16_t format)> request;
    std::function<void(const CLIPBOARD_MESSAGE* message)> text;
};

// What the TCP and TLS clipboard channels share: sending the messages
// through a 1 MiB scratch buffer, the callbacks and the state handling. The
// transport classes add the byte stream and its reassembly.
//
// start, stop and the callbacks run on the engine thread; the Send
// operations on any thread (queued for the engine thread).
class ClipboardChannel : public MessageIOChannel, public CancelableChannel {
  public:
    explicit ClipboardChannel(ClipboardChannelCallbacks callbacks);
    ~ClipboardChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;

    bool SendFlush();
    bool SendUpdate(std::uint16_t format);
    bool SendRequest(std::uint16_t format);
    // A text longer than kClipboardMaxTextSize is cut to that size.
    bool SendText(std::string text);

  protected:
    void Notify(ClipboardChannelNotification notification);
    // The reader's sink that dispatches to the callbacks.
    ClipboardStreamReader::Sink MakeSink();
    bool QueueMessage(std::unique_ptr<BaseMessage> message);

  private:
    ClipboardChannelCallbacks m_Callbacks;
    std::atomic<State> m_State{State::Stopped};
};
