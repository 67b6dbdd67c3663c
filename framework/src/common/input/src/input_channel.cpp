/*
 * Turns input events into records of the channel's version and passes each one through Queue.
 * Queue hands a record to SendMessageAsync; releases refused for lack of room go to a
 * mutex-guarded backlog, which DrainBacklog retries before every new record. Mouse moves are
 * rate-limited. Absolute positions inside a window are held, and relative moves are collected and
 * sent as one AggregatedInputModel. FlushHeldMoves sends whatever is still due. start and stop
 * drive the three base channels in order, and HandleInputMsg parses position records and clears
 * the connect timer.
 */
#include "input/src/input_channel.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "input/src/aggregated_input_model.h"
#include "input/src/position_record.h"
#include "logger/logger.h"
#include "network/uv_handle_helpers.h"

using KestroUv::CloseHandle;
using KestroUv::IsActive;
using KestroUv::NewHandle;

// `scratchSize` goes to MessageIOChannel, and pings are due every kPingPeriodMs (7500 ms).
InputChannel::InputChannel(std::uint8_t version, Kestro::SecretBytes keyBytes, PositionCallback onPosition,
                           NotificationCallback onNotification, std::size_t scratchSize)
    : MessageIOChannel(scratchSize),
      PingableChannel(kPingPeriodMs),
      m_OnNotification(std::move(onNotification)),
      m_Version(version),
      m_KeyBytes(std::move(keyBytes)),
      m_OnPosition(std::move(onPosition)) {}

InputChannel::~InputChannel() {
    CloseHandle(m_ConnectTimer);
}

// The test clock is used when one is set. Otherwise the result is the steady clock in nanoseconds.
std::uint64_t InputChannel::Now() const {
    if (m_Clock) {
        return m_Clock();
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Base channels start in order, and the first failure stops the chain. The qualified stop() call
// skips any derived override and finds the state at Starting, so it does not return early and the
// base channels that did start are stopped again.
bool InputChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    if (!MessageIOChannel::start(loop) || !PingableChannel::start(loop) || !CancelableChannel::start(loop)) {
        InputChannel::stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

// Calling stop again is harmless: it returns true once the state is Stopping or Stopped. Because
// of short-circuit evaluation, a failing step skips the later ones and leaves the state at
// Stopping, so a second call returns true without retrying.
bool InputChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("InputChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("InputChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    if (!ClearConnectTimer() || !MessageIOChannel::stop() || !PingableChannel::stop() ||
        !CancelableChannel::stop()) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

bool InputChannel::isRunning() {
    return MessageIOChannel::isRunning() || PingableChannel::isRunning() || CancelableChannel::isRunning();
}

// Combines the own state with the three base states through State's operator|.
Channel::State InputChannel::getChannelState() {
    return m_State.load() | MessageIOChannel::getChannelState() | PingableChannel::getChannelState() |
           CancelableChannel::getChannelState();
}

void InputChannel::onChannelStateChanged(State oldState, State newState) {
    if (newState == State::Running) {
        Notify(InputChannelNotification::Started);
    } else if (newState == State::Stopped) {
        Notify(InputChannelNotification::Stopped);
    }
    KLOG_INFO("State changed from {} to {}", ToString(oldState), ToString(newState));
}

// fetch_add returns the value before the increment, and the 8-bit counter wraps from 255 to 0. The
// final return is reached only for a value outside the enum.
std::uint8_t InputChannel::NextSequence(Counter counter) {
    switch (counter) {
        case Counter::Pointer:
            return m_PointerCounter.fetch_add(1);
        case Counter::Button:
            return m_ButtonCounter.fetch_add(1);
        case Counter::Keyboard:
            return m_KeyboardCounter.fetch_add(1);
        case Counter::Touch:
            return m_TouchCounter.fetch_add(1);
        case Counter::Pen:
            return m_PenCounter.fetch_add(1);
    }
    return 0;
}

// Signed values are converted modulo 2^64, so -1 reaches the callback as 2^64 - 1.
void InputChannel::DeliverPosition(std::int64_t x, std::int64_t y, std::uint8_t streamIndex) {
    if (m_OnPosition) {
        m_OnPosition(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), streamIndex);
    }
}

void InputChannel::Notify(InputChannelNotification notification) {
    if (m_OnNotification) {
        m_OnNotification(notification);
    }
}

std::size_t InputChannel::GetBacklogSize() {
    std::lock_guard lock(m_BacklogMutex);
    return m_Backlog.size();
}

// The lock is held for the whole drain. The loop stops at the first record SendMessageAsync leaves
// in place, so later releases never go out ahead of it.
void InputChannel::DrainBacklog() {
    std::lock_guard lock(m_BacklogMutex);
    while (!m_Backlog.empty()) {
        SendMessageAsync(std::move(m_Backlog.front()));
        if (m_Backlog.front()) {
            return;  // still no room
        }
        m_Backlog.pop_front();
    }
}

// Draining first lets waiting releases go out before this record. A null record, as MakeRecord
// returns for a version above 2, gives false and is not counted as dropped.
bool InputChannel::Queue(std::unique_ptr<InputModel> record, bool isRelease) {
    if (!record) {
        return false;
    }
    DrainBacklog();
    std::unique_ptr<BaseMessage> message = std::move(record);
    {
        std::lock_guard lock(m_BacklogMutex);
        // Nothing may overtake a release that still waits.
        if (m_Backlog.empty()) {
            // SendMessageAsync leaves the pointer non-null when it did not take the record, which
            // is how the refusal is detected.
            const bool sent = SendMessageAsync(std::move(message));
            if (!message) {
                // Taken: queued, or (on the engine thread) sent or failed.
                return sent;
            }
        }
        // Only releases may wait. Once 64 are waiting, a further release is dropped like any other
        // record.
        if (isRelease && m_Backlog.size() < kReleaseBacklog) {
            m_Backlog.push_back(std::move(message));
            return true;
        }
    }
    ++m_Dropped;
    return false;
}

// Key up (down false) counts as a release.
bool InputChannel::onVirtualKeyEvent(std::uint8_t keyCode, bool down, std::uint64_t time) {
    const std::uint8_t sequence = m_KeyboardCounter.fetch_add(1);
    time = time == 0 ? Now() : time;
    return Queue(MakeRecord<VirtualKeyInputV0Model>(sequence, time, keyCode, down), !down);
}

// Unlike the other key events, a time of 0 is passed on unchanged.
bool InputChannel::onScanCodeEvent(std::int32_t code, bool down, std::uint64_t time) {
    const std::uint8_t sequence = m_KeyboardCounter.fetch_add(1);
    // Codes above 255 (compared as signed) are extended keys.
    const std::uint32_t wire = code > 0xFF ? 0x100u | (static_cast<std::uint32_t>(code) & 0xFF)
                                           : static_cast<std::uint32_t>(code) & 0xFF;
    return Queue(MakeRecord<ScancodeInputV0Model>(sequence, time, wire, down), !down);
}

bool InputChannel::onUnicodeEvent(std::uint32_t code, bool down, std::uint64_t time) {
    const std::uint8_t sequence = m_KeyboardCounter.fetch_add(1);
    time = time == 0 ? Now() : time;
    return Queue(MakeRecord<UnicodeInputV0Model>(sequence, time, code, down), !down);
}

// Finger moves draw from the pointer counter and are never treated as releases.
bool InputChannel::onFingerMoveEvent(std::uint8_t streamIndex, std::uint8_t /*extra*/, std::uint16_t x,
                                     std::uint16_t y, std::uint64_t time) {
    const std::uint8_t sequence = m_PointerCounter.fetch_add(1);
    time = time == 0 ? Now() : time;
    return Queue(MakeRecord<FingerMoveInputV0Model>(sequence, time, x, y, streamIndex), false);
}

// Finger touches draw from the button counter; the stream index is not used.
bool InputChannel::onFingerTouchEvent(std::uint8_t /*streamIndex*/, std::uint8_t /*extra*/, std::int32_t x,
                                      std::int32_t y, bool down, std::uint64_t time) {
    const std::uint8_t sequence = m_ButtonCounter.fetch_add(1);
    time = time == 0 ? Now() : time;
    return Queue(MakeRecord<FingerTouchInputV0Model>(sequence, time, x, y, down), !down);
}

bool InputChannel::onMouseHScrollEvent(std::uint64_t time, double amount) {
    const std::uint8_t sequence = m_ButtonCounter.fetch_add(1);
    time = time == 0 ? Now() : time;
    return Queue(MakeRecord<HorScrollWheelInputV0Model>(sequence, time, amount), false);
}

bool InputChannel::onMouseVScrollEvent(std::uint64_t time, double amount) {
    const std::uint8_t sequence = m_ButtonCounter.fetch_add(1);
    time = time == 0 ? Now() : time;
    return Queue(MakeRecord<VertScrollWheelInputV0Model>(sequence, time, amount), false);
}

// Clears any held position and opens the next window one period after `time`. Absolute records get
// sequence 0 instead of a counter value.
bool InputChannel::SendAbsolute(std::uint8_t streamIndex, std::uint16_t x, std::uint16_t y, std::uint64_t time) {
    m_HeldAbsolute.held = false;
    m_NextAbsoluteTime = time + m_PeriodNs;
    return Queue(MakeRecord<AbsoluteMouseInputV0Model>(0, time, x, y, streamIndex), false);
}

// With the default period of 3,500,000 ns, a move at 10,000,000 is sent and the next window opens
// at 13,500,000. A move at 12,000,000 is then held, replacing any position held before it.
bool InputChannel::onMouseAbsoluteMoveEvent(std::uint8_t streamIndex, std::uint16_t x, std::uint16_t y,
                                            std::uint64_t time) {
    time = time == 0 ? Now() : time;
    if (time < m_NextAbsoluteTime) {
        // Held, not lost: FlushHeldMoves sends the last one when the window
        // is over, so the pointer never stops short of where it was put.
        m_HeldAbsolute = HeldAbsolute{true, streamIndex, x, y};
        return true;
    }
    return SendAbsolute(streamIndex, x, y, time);
}

// The `absolute` argument is not used; button up counts as a release.
bool InputChannel::onMouseButtonEvent(std::uint8_t streamIndex, std::uint32_t button, std::int32_t x,
                                      std::int32_t y, bool down, std::uint8_t /*absolute*/, std::uint64_t time) {
    const std::uint8_t sequence = m_ButtonCounter.fetch_add(1);
    time = time == 0 ? Now() : time;
    return Queue(MakeRecord<MouseButtonInputV0Model>(sequence, time, button, x, y, down, streamIndex), !down);
}

// These wrappers resolve a time of 0 themselves and pass the button constant on.
bool InputChannel::onMouseLeftButtonEvent(std::uint8_t s, std::int32_t x, std::int32_t y, bool down,
                                          std::uint8_t absolute, std::uint64_t time) {
    return onMouseButtonEvent(s, kMouseButtonLeft, x, y, down, absolute, time == 0 ? Now() : time);
}

bool InputChannel::onMouseRightButtonEvent(std::uint8_t s, std::int32_t x, std::int32_t y, bool down,
                                           std::uint8_t absolute, std::uint64_t time) {
    return onMouseButtonEvent(s, kMouseButtonRight, x, y, down, absolute, time == 0 ? Now() : time);
}

bool InputChannel::onMouseMiddleButtonEvent(std::uint8_t s, std::int32_t x, std::int32_t y, bool down,
                                            std::uint8_t absolute, std::uint64_t time) {
    return onMouseButtonEvent(s, kMouseButtonMiddle, x, y, down, absolute, time == 0 ? Now() : time);
}

bool InputChannel::onMouseX1ButtonEvent(std::uint8_t s, std::int32_t x, std::int32_t y, bool down,
                                        std::uint8_t absolute, std::uint64_t time) {
    return onMouseButtonEvent(s, kMouseButtonX1, x, y, down, absolute, time == 0 ? Now() : time);
}

bool InputChannel::onMouseX2ButtonEvent(std::uint8_t s, std::int32_t x, std::int32_t y, bool down,
                                        std::uint8_t absolute, std::uint64_t time) {
    return onMouseButtonEvent(s, kMouseButtonX2, x, y, down, absolute, time == 0 ? Now() : time);
}

bool InputChannel::onMouseRelativeMoveEvent(std::int32_t dx, std::int32_t dy, std::uint64_t time) {
    // Versions above 2 size records as version 2 here, but onMouseRelativeMoveList then refuses
    // them.
    time = time == 0 ? Now() : time;
    // Never more entries than one datagram's buffer takes as records.
    const std::size_t recordSize = m_Version == 0 ? InputModel::kV0Size
                                   : m_Version == 1 ? InputModel::kV1Size
                                                    : InputModel::kV2Size;
    // At the default rate of 250 per second, m_PeriodMs is 4, so at most 4 moves wait; kRecordRoom
    // (1436 bytes) divided by the record size limits slower rates. Once the limit is reached, new
    // deltas are added into the last entry. For example, +3 then -3 cancel out and the entry is
    // removed.
    const std::size_t maxEntries = std::min<std::size_t>(
        m_PeriodMs, AggregatedInputModel::MaxEntries(kRecordRoom, recordSize));
    if (m_PendingRelative.size() < maxEntries) {
        m_PendingRelative.push_back(std::make_unique<RelativeMouseInputBaseModel>(time, dx, dy));
    } else if (!m_PendingRelative.empty()) {
        auto& last = *m_PendingRelative.back();
        last.Add(dx, dy);
        if (last.GetDx() == 0 && last.GetDy() == 0) {
            m_PendingRelative.pop_back();
        }
    }
    // Inside the window, the move stays pending for a later event or for FlushHeldMoves.
    if (time < m_NextRelativeTime) {
        return true;
    }
    m_NextRelativeTime = time + m_PeriodNs;
    return onMouseRelativeMoveList(std::exchange(m_PendingRelative, {}));
}

// Wraps each base move in the record type of the channel's version, with sequence 0 in versions 1
// and 2. An unknown version returns false before anything is queued.
bool InputChannel::onMouseRelativeMoveList(std::list<std::unique_ptr<RelativeMouseInputBaseModel>> moves) {
    auto aggregate = std::make_unique<AggregatedInputModel>();
    for (const auto& move : moves) {
        switch (m_Version) {
            case 0:
                aggregate->Add(std::make_unique<RelativeMouseInputV0Model>(*move));
                break;
            case 1:
                aggregate->Add(std::make_unique<RelativeMouseInputV1Model>(0, *move));
                break;
            case 2:
                aggregate->Add(std::make_unique<RelativeMouseInputV2Model>(0, *move));
                break;
            default:
                return false;
        }
    }
    return Queue(std::move(aggregate), false);
}

// SendAbsolute runs before the `&& ok`, so a failure in one part never skips the other.
bool InputChannel::FlushHeldMoves(std::uint64_t time) {
    time = time == 0 ? Now() : time;
    bool ok = true;
    if (m_HeldAbsolute.held && time >= m_NextAbsoluteTime) {
        ok = SendAbsolute(m_HeldAbsolute.streamIndex, m_HeldAbsolute.x, m_HeldAbsolute.y, time) && ok;
    }
    if (!m_PendingRelative.empty() && time >= m_NextRelativeTime) {
        m_NextRelativeTime = time + m_PeriodNs;
        ok = onMouseRelativeMoveList(std::exchange(m_PendingRelative, {})) && ok;
    }
    return ok;
}

// Only versions 0 to 2 have a connect record, matching what MakeRecord builds.
bool InputChannel::SendConnect() {
    if (m_Version > 2) {
        return false;
    }
    return Queue(MakeRecord<ConnectInputV0Model>(0), false);
}

// The rate is capped at 250. m_PeriodMs uses integer division, and m_PeriodNs is half a
// millisecond short of the full period. At 60 per second that gives 16 ms and 16,166,666 ns, so
// moves exactly one period apart are not held.
bool InputChannel::SetMouseRate(std::uint16_t rate) {
    if (rate == 0) {
        KLOG_ERROR("input: mouse rate 0 refused; keeping {}", m_MouseRate);
        return false;
    }
    m_MouseRate = std::min(rate, kMaxMouseRate);
    m_PeriodMs = 1000 / m_MouseRate;
    m_PeriodNs = 1'000'000'000ULL / m_MouseRate - 500'000;
    return true;
}

// A ping is not a release, so when there is no room it is dropped and only logged.
void InputChannel::SendPing() {
    if (!isRunning()) {
        return;
    }
    DrainBacklog();
    if (!Queue(MakeRecord<PingInputV0Model>(0), false)) {
        KLOG_ERROR("input: could not send ping...");
    }
}

void InputChannel::HandleInputMsg(const std::uint8_t* data, std::size_t size) {
    // Any received datagram stops the connect timer, even one that is then ignored or rejected.
    ClearConnectTimer();
    PositionRecord record;
    switch (PositionRecord::Parse(data, size, record)) {
        case PositionRecord::Result::kIgnored:
            return;
        case PositionRecord::Result::kWrongVersion:
            KLOG_ERROR("wrong version received");
            return;
        case PositionRecord::Result::kTooShort: {
            std::uint64_t suppressed = 0;
            // Logging is throttled, and `suppressed` reports how many messages were skipped.
            if (m_PositionThrottle.Allow(suppressed)) {
                KLOG_ERROR("input: position record of {} bytes is too short ({} more)", size, suppressed);
            }
            return;
        }
        case PositionRecord::Result::kPosition:
            break;
    }
    // Only version-1 records update the sequence and stream index. Other versions reuse the last
    // stream index, or 0 if none has arrived. A record older than the last one is logged but still
    // delivered.
    if (record.version == 1) {
        if (PositionRecord::IsOlder(record.sequence, m_LastPositionSequence)) {
            KLOG_ERROR("feedback: received older feedback ({} != {})", record.sequence, m_LastPositionSequence);
        }
        m_LastPositionSequence = record.sequence;
        m_LastStreamIndex = record.streamIndex;
    }
    if (m_OnPosition) {
        // Casting through int64 first sign-extends a negative coordinate before it becomes
        // unsigned.
        m_OnPosition(static_cast<std::uint64_t>(static_cast<std::int64_t>(record.x)),
                     static_cast<std::uint64_t>(static_cast<std::int64_t>(record.y)), m_LastStreamIndex);
    }
}

// The handle is created once and reused. It first fires after kConnectRetryMs, then repeats at
// that interval.
bool InputChannel::ArmConnectTimer(uv_loop_s* loop) {
    if (m_ConnectTimer == nullptr) {
        auto* timer = NewHandle<uv_timer_t>();
        if (const int status = uv_timer_init(loop, timer); status != 0) {
            std::free(timer);
            KLOG_ERROR("timeout: uv_timer_init(m_ConnectTimer) error: {} ({})", status, uv_strerror(status));
            return false;
        }
        timer->data = this;
        m_ConnectTimer = timer;
    }
    if (const int status = uv_timer_start(m_ConnectTimer, &InputChannel::OnConnectTimer, kConnectRetryMs,
                                          kConnectRetryMs);
        status != 0) {
        KLOG_ERROR("timeout: uv_timer_start(m_ConnectTimer) error: {} ({})", status, uv_strerror(status));
        return false;
    }
    return true;
}

// `data` points to the channel, as set when the timer was created.
void InputChannel::OnConnectTimer(uv_timer_t* timer) {
    if (auto* self = static_cast<InputChannel*>(timer->data)) {
        self->SendConnect();
    }
}

// After the stop and close, the pointer is reset so the next ArmConnectTimer creates a fresh
// handle. With no timer, the call succeeds at once.
bool InputChannel::ClearConnectTimer() {
    if (m_ConnectTimer == nullptr) {
        return true;
    }
    if (IsActive(m_ConnectTimer)) {
        if (const int status = uv_timer_stop(m_ConnectTimer); status != 0) {
            KLOG_ERROR("timeout: uv_timer_stop(m_ConnectTimer) error: {} ({})", status, uv_strerror(status));
            return false;
        }
    }
    CloseHandle(m_ConnectTimer);
    m_ConnectTimer = nullptr;
    return true;
}
