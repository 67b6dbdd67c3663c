/*
 * Runs a cursor stream on top of two base channels, one for I/O with a pause switch and one for
 * cancellation, and keeps its own Starting/Running/Stopping/Stopped state beside theirs. start and
 * stop drive both bases in a fixed order, and each change of the combined state is logged and, for
 * Running and Stopped, reported to the notification callback. Received frames go through
 * HandleFrame: they are dumped if dumping is on, checked for a consistent size, converted to a
 * record and handed to the processor unless the channel is paused. SendCursorRequest writes the
 * single request byte through the I/O base.
 */
#include "cursor/src/cursor_channel.h"

#include <utility>

#include "logger/logger.h"

CursorChannel::CursorChannel(CursorProcessor::Callback cursorCallback, NotificationCallback notify)
    : m_Notify(std::move(notify)), m_Processor(std::move(cursorCallback)) {}

CursorChannel::~CursorChannel() = default;

// The I/O base starts first; if it fails, the cancel base is never started and the state stays
// Starting.
bool CursorChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    if (!PausableIOChannel::start(loop) || !CancelableChannel::start(loop)) {
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

// Calling stop again while stopping or already stopped returns true without touching the bases.
bool CursorChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("CursorChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("CursorChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // As in start, the cancel base is stopped only if the I/O base stopped, and a failure leaves
    // the state at Stopping.
    if (!PausableIOChannel::stop() || !CancelableChannel::stop()) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

// The channel counts as running when either base runs.
bool CursorChannel::isRunning() { return PausableIOChannel::isRunning() || CancelableChannel::isRunning(); }

Channel::State CursorChannel::getChannelState() {
    // Merges both bases' states with this channel's own through State's | operator.
    return PausableIOChannel::getChannelState() | CancelableChannel::getChannelState() | m_State.load();
}

// Only Running and Stopped reach the notification callback; every other change is only logged.
void CursorChannel::onChannelStateChanged(State oldState, State newState) {
    if (newState == State::Stopped) {
        Notify(CursorChannelNotification::Stopped);
    } else if (newState == State::Running) {
        Notify(CursorChannelNotification::Started);
    }
    KLOG_INFO("State changed from {} to {}", ToString(oldState), ToString(newState));
}

void CursorChannel::Notify(CursorChannelNotification notification) {
    if (m_Notify) {
        m_Notify(notification);
    }
}

bool CursorChannel::EnableFrameDump(const std::string& directory) {
    // Replacing the pointer destroys any dumper that was already set.
    m_Dumper = std::make_unique<CursorFrameDumper>(directory);
    m_Dumper->init();
    return true;
}

bool CursorChannel::DisableFrameDump() {
    m_Dumper.reset();
    return true;
}

void CursorChannel::HandleFrame(const CursorFrame& frame) {
    // Dumping comes before the size check, so frames that are then dropped still get written.
    if (m_Dumper) {
        m_Dumper->write(frame);
    }
    const std::uint64_t dataSize = frame.GetPayloadSize();
    // A frame whose payload length differs from the length in its header is counted in
    // m_DroppedFrames and not processed.
    if (dataSize != frame.GetHeaderPayloadSize()) {
        ++m_DroppedFrames;
        KLOG_ERROR("cursor: error, frame size differ than what was expected: {} != {}", dataSize,
                   frame.GetHeaderPayloadSize());
        return;
    }
    CursorFrameRecord record = frame.ToRecord();
    // Frames received while paused are converted but never processed, and they do not count as
    // dropped.
    if (isPaused()) {
        return;
    }
    m_Processor.process(record);
}

bool CursorChannel::SendCursorRequest(bool transportRunning) {
    // Either the transport or this channel running is enough to send.
    if (!transportRunning && !CursorChannel::isRunning()) {
        return false;
    }
    KLOG_INFO("cursor: asked Quendor to send us the cursor back");
    const std::uint8_t request = kCursorRequest;
    return TrySend(&request, 1);
}
