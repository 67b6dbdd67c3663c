/*
 * Drives the clipboard channel shared by its transports. start and stop run both base channels and
 * track a local state; states reported as Stopped or Running become Stopped and Started
 * notifications. MakeSink routes the reader's events to the callbacks. Each Send operation builds
 * a message and queues it through SendMessageAsync. A callback that is empty is skipped, never
 * called.
 */
#include "clipboard/src/clipboard_channel.h"

#include <utility>

#include "logger/logger.h"

ClipboardChannel::ClipboardChannel(ClipboardChannelCallbacks callbacks)
    : MessageIOChannel(kClipboardMaxMessageSize), m_Callbacks(std::move(callbacks)) {}

ClipboardChannel::~ClipboardChannel() = default;

bool ClipboardChannel::start(uv_loop_s* loop) {
    // Starting is set before either base starts, so stop, if called on failure, finds a state
    // other than Stopped and runs.
    setState(m_State, State::Starting);
    if (!MessageIOChannel::start(loop) || !CancelableChannel::start(loop)) {
        KLOG_ERROR("failed to start clipboard channel");
        // The qualified call runs this class's stop, not an override, to undo whichever base did
        // start.
        ClipboardChannel::stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool ClipboardChannel::stop() {
    const State state = m_State.load();
    // A call while stopping or after stopping returns true without touching the bases.
    if (state == State::Stopping) {
        KLOG_INFO("ClipboardChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("ClipboardChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // If a base fails to stop, false is returned and the state stays Stopping, so a later stop
    // returns true at once.
    if (!MessageIOChannel::stop() || !CancelableChannel::stop()) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

// The channel counts as running while either base still runs.
bool ClipboardChannel::isRunning() { return MessageIOChannel::isRunning() || CancelableChannel::isRunning(); }

Channel::State ClipboardChannel::getChannelState() {
    // ORs the two base states with the local one using State's operator|.
    return MessageIOChannel::getChannelState() | CancelableChannel::getChannelState() | m_State.load();
}

void ClipboardChannel::onChannelStateChanged(State oldState, State newState) {
    // Only Stopped and Running produce notifications; every state change is logged.
    if (newState == State::Stopped) {
        Notify(ClipboardChannelNotification::Stopped);
    } else if (newState == State::Running) {
        Notify(ClipboardChannelNotification::Started);
    }
    KLOG_INFO("State changed from {} to {}", ToString(oldState), ToString(newState));
}

void ClipboardChannel::Notify(ClipboardChannelNotification notification) {
    if (m_Callbacks.notify) {
        m_Callbacks.notify(notification);
    }
}

ClipboardStreamReader::Sink ClipboardChannel::MakeSink() {
    // The channel outlives its reader (both are members of the transport
    // class), so the callbacks may refer to it directly.
    return ClipboardStreamReader::Sink{
        [this] {
            // Each lambda checks its callback when it runs, so an empty std::function is skipped.
            if (m_Callbacks.flush) {
                m_Callbacks.flush();
            }
        },
        [this](std::uint16_t format) {
            if (m_Callbacks.update) {
                m_Callbacks.update(format);
            }
        },
        [this](std::uint16_t format) {
            if (m_Callbacks.request) {
                m_Callbacks.request(format);
            }
        },
        [this](const CLIPBOARD_MESSAGE* message) {
            if (m_Callbacks.text) {
                m_Callbacks.text(message);
            }
        }};
}

bool ClipboardChannel::QueueMessage(std::unique_ptr<BaseMessage> message) {
    // Ownership of the message passes to SendMessageAsync, whose result is returned.
    return SendMessageAsync(std::move(message));
}

bool ClipboardChannel::SendFlush() { return QueueMessage(std::make_unique<FlushClipboardMessage>()); }

bool ClipboardChannel::SendUpdate(std::uint16_t format) {
    return QueueMessage(std::make_unique<UpdateClipboardMessage>(format));
}

bool ClipboardChannel::SendRequest(std::uint16_t format) {
    return QueueMessage(std::make_unique<RequestClipboardMessage>(format));
}

// The text is moved into the message, whose constructor cuts it to kClipboardMaxTextSize.
bool ClipboardChannel::SendText(std::string text) {
    return QueueMessage(std::make_unique<ReplyTextClipboardMessage>(std::move(text)));
}
