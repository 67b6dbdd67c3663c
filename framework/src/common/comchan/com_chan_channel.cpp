/*
 * Implements the launcher link. Bytes read from the pipe go through m_Splitter into whole lines.
 * HandleLine parses each line as JSON and dispatches on the HashString of its "cmd" word to the
 * matching handler; lines that fail to parse are counted and logged under a throttle. Outgoing
 * messages are checked against kMaxLineLength by Queue and handed to SendMessageAsync, while the
 * heartbeat goes straight to SendMessage. start and stop drive the four base channel parts in a
 * fixed order and keep the channel's own phase in m_State.
 */
#include "comchan/com_chan_channel.h"
#include "core/engine_thread_check.h"

#include <uv.h>

#include <cmath>
#include <limits>
#include <string>

#include "comchan/com_chan_messages.h"
#include "logger/logger.h"
#include "utils/hash_string.h"

using KestroUtils::HashString;

// Running is reported as "Started", so log lines read "Started" rather than "Running".
std::string ComChanStateName(Channel::State state) {
    switch (state) {
        case Channel::State::Running:
            return "Started";
        case Channel::State::Stopped:
            return "Stopped";
        case Channel::State::Starting:
            return "Starting";
        case Channel::State::Stopping:
            return "Stopping";
    }
    // Reached only for a value outside the four named states, which is printed as its number.
    return std::to_string(static_cast<int>(state));
}

ComChanChannel::ComChanChannel(int descriptor, StateHandler onStateChanged, ActionHandler onAction,
                               std::uint32_t heartbeatPeriodMs,
                               std::chrono::milliseconds invalidLineLogInterval)
    : PipeIOChannel(descriptor, true),
      MessageIOChannel(kMaxLineLength),
      PingableChannel(heartbeatPeriodMs),
      m_OnAction(std::move(onAction)),
      m_OnStateChanged(std::move(onStateChanged)),
      m_InvalidLineLog(invalidLineLogInterval) {}

// The result is a bitwise OR of this channel's own phase with each base part's state, so it
// depends on how State values combine under that operator.
Channel::State ComChanChannel::getChannelState() {
    return m_State.load() | PipeIOChannel::getChannelState() | MessageIOChannel::getChannelState() |
           CancelableChannel::getChannelState() | PingableChannel::getChannelState();
}

// m_State is not consulted: the channel counts as running while any base part reports running.
bool ComChanChannel::isRunning() {
    return PipeIOChannel::isRunning() || MessageIOChannel::isRunning() || CancelableChannel::isRunning() ||
           PingableChannel::isRunning();
}

// Logs every reported change and forwards only the new state to the handler, if one is set.
void ComChanChannel::onChannelStateChanged(State oldState, State newState) {
    KLOG_INFO("State changed from {} to {}", ComChanStateName(oldState), ComChanStateName(newState));
    if (m_OnStateChanged) {
        m_OnStateChanged(newState);
    }
}

bool ComChanChannel::start(uv_loop_s* loop) {
    KESTRO_ASSERT_ENGINE_THREAD();
    setState(m_State, State::Starting);
    // The parts start in this order and the && stops at the first failure, so the pipe is opened
    // last, after the message, cancel and ping parts are up.
    const bool started = MessageIOChannel::start(loop) && CancelableChannel::start(loop) &&
                         PingableChannel::start(loop) && PipeIOChannel::start(loop);
    if (!started) {
        KLOG_ERROR("failed to start control channel");
        // m_State is still Starting here, so stop() does not take its early return and tears down
        // whatever parts did start.
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool ComChanChannel::stop() {
    const State state = m_State.load();
    // A repeated call while stopping or stopped returns true without touching the parts again.
    if (state == State::Stopping) {
        KLOG_INFO("ComChanChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("ComChanChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    // Parts stop in the same order as start; on the first failure the rest are not stopped and
    // m_State stays Stopping.
    const bool stopped = MessageIOChannel::stop() && CancelableChannel::stop() && PingableChannel::stop() &&
                         PipeIOChannel::stop();
    if (!stopped) {
        KLOG_ERROR("failed to stop control channel");
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

void ComChanChannel::OnDataReceived(std::uint8_t* data, std::size_t length) {
    // Lines may arrive split across reads; the splitter keeps the unfinished tail, so only
    // completed lines are returned here.
    LineSplitter::Result result = m_Splitter.Feed(std::string_view(reinterpret_cast<const char*>(data), length));
    // Dropped lines are never handed to HandleLine; only their count is logged.
    if (result.droppedLines > 0) {
        KLOG_ERROR("ipc: dropped {} command line(s) longer than {} bytes", result.droppedLines,
                   m_Splitter.MaxLineLength());
    }
    for (const std::string& line : result.lines) {
        HandleLine(line);
    }
}

void ComChanChannel::OnReceiveError(std::int32_t status) {
    KLOG_ERROR("ipc: receive error: {} - {} - {}", status, uv_strerror(status), uv_err_name(status));
    // The launcher may end its last command with the stream rather than a
    // line feed.
    const std::string rest = m_Splitter.Finish();
    // Whatever the status, a pending unterminated line is handled before the channel stops,
    // provided it was not already being discarded.
    if (!rest.empty()) {
        HandleLine(rest);
    }
    stop();
}

namespace {

// The "value" argument as an int: integers keep their low 32 bits, floating
// numbers are truncated toward zero, booleans give 0 or 1; other types throw
// the JSON library's type error.
int ReadIntValue(const nlohmann::json& value) {
    // Floats are range-checked before the cast so that an out-of-range conversion never happens.
    // For example, 3.9 gives 3, -2.5 gives -2, and 3e10 throws out_of_range, which HandleLine logs
    // as an invalid line.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || number <= static_cast<double>(std::numeric_limits<int>::min()) - 1.0 ||
            number >= static_cast<double>(std::numeric_limits<int>::max()) + 1.0) {
            throw nlohmann::json::out_of_range::create(406, "value out of the int range", &value);
        }
        return static_cast<int>(number);
    }
    if (value.is_number_integer()) {
        // Only the low 32 bits are kept. For example, 4294967297 (2^32 + 1) gives 1 and 4294967295
        // gives -1.
        return static_cast<int>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
    }
    // Covers booleans; null, strings, arrays and objects throw type_error here.
    return value.get<int>();
}

}  // namespace

void ComChanChannel::HandleLine(const std::string& line) {
    try {
        nlohmann::json json = nlohmann::json::parse(line);
        // Non-const operator[] turns a parsed null into an object, so a line of "null" yields a
        // null cmd and is ignored. On an array or scalar it throws type_error, which is caught
        // below.
        nlohmann::json& cmd = json["cmd"];
        // A missing or non-string cmd is silently ignored, not counted as invalid.
        if (!cmd.is_string()) {
            return;
        }
        // The switch compares hash values only, so any word with the same HashString as a listed
        // constant is treated as that command.
        switch (HashString(cmd.get_ref<const std::string&>().c_str())) {
            case kCmdQuit:
                if (m_OnQuit) {
                    m_OnQuit();
                }
                break;
            case kCmdSignalA:
                if (m_OnSignalA) {
                    m_OnSignalA();
                }
                break;
            case kCmdSignalB:
                if (m_OnSignalB) {
                    m_OnSignalB();
                }
                break;
            case kCmdAction: {
                // A missing "data" key is inserted as null, so the handler is still called, with
                // null.
                const nlohmann::json& data = json["data"];
                if (m_OnAction) {
                    m_OnAction(data);
                }
                break;
            }
            case kCmdValue: {
                // The value is read, and may throw, even when no handler is set.
                const int value = ReadIntValue(json["value"]);
                if (m_OnValue) {
                    m_OnValue(kValueCode, value);
                }
                break;
            }
            case kCmdColorSpace: {
                // get<std::string> throws type_error for a missing or non-string value, and the
                // line is then logged as invalid.
                const std::string word = json["value"].get<std::string>();
                switch (HashString(word.c_str())) {
                    case kColorSpaceFull:
                        if (m_OnColorSpace) {
                            m_OnColorSpace(true);
                        }
                        break;
                    case kColorSpaceOther:
                        if (m_OnColorSpace) {
                            m_OnColorSpace(false);
                        }
                        break;
                    // An unrecognised colour-space word is logged with its text and calls no
                    // handler.
                    default:
                        KLOG_ERROR("ipc: unknown color space request: {} ...", word);
                        break;
                }
                break;
            }
            // Unknown command words are ignored without a log line.
            default:
                break;
        }
    } catch (const nlohmann::json::exception& error) {
        // Only nlohmann exceptions are caught here, including any thrown from inside a handler;
        // other exceptions leave this method.
        LogInvalidLine(error);
    }
}

void ComChanChannel::LogInvalidLine(const nlohmann::json::exception& error) {
    // Every invalid line is counted, including the ones the throttle keeps out of the log.
    ++m_InvalidLines;
    std::uint64_t suppressed = 0;
    // Allow fills `suppressed`, which is reported in the next line that does get logged.
    if (!m_InvalidLineLog.Allow(suppressed)) {
        return;
    }
    // The parser's own message quotes the bytes it last read, which may be
    // part of a token: only the error kind and position are logged.
    const auto* parseError = dynamic_cast<const nlohmann::json::parse_error*>(&error);
    if (parseError != nullptr) {
        KLOG_ERROR("ipc: error parsing json... (error {} at byte {}; {} invalid line(s), {} not logged)",
                   error.id, parseError->byte, m_InvalidLines, suppressed);
    } else {
        KLOG_ERROR("ipc: error parsing json... (error {}; {} invalid line(s), {} not logged)", error.id,
                   m_InvalidLines, suppressed);
    }
}

bool ComChanChannel::Queue(std::unique_ptr<ComChanMessage> message, const char* kind) {
    const std::size_t length = message->Line().size();
    // The length includes the trailing line feed, so a 1500-byte line is sent and a 1501-byte line
    // is refused.
    if (length > kMaxLineLength) {
        // The launcher reads whole lines only: a cut line would be garbage to
        // it, so the message is refused here and the caller told.
        KLOG_ERROR("com: {} line of {} bytes is over the {}-byte limit, not sent", kind, length, kMaxLineLength);
        return false;
    }
    return SendMessageAsync(std::move(message));
}

bool ComChanChannel::SendNotification(const std::string& type, const nlohmann::json& args) {
    return Queue(std::make_unique<ComChanNotification>(type, args), "notification");
}

bool ComChanChannel::SendChannelStatus(const std::string& channel, const std::string& status,
                                       const std::string& reason) {
    return Queue(std::make_unique<ComChanChannelStatus>(channel, status, reason), "channel status");
}

bool ComChanChannel::SendChannelError(const std::string& channel, const std::string& status, std::int64_t code,
                                      const std::string& reason) {
    return Queue(std::make_unique<ComChanChannelError>(channel, status, code, reason), "channel error");
}

bool ComChanChannel::SendMetric(const nlohmann::json& metric) {
    return Queue(std::make_unique<ComChanMetric>(metric), "metric");
}

void ComChanChannel::OnPingTimerCallback() {
    // The heartbeat skips Queue's length check and is written synchronously on the engine thread;
    // a failure is only logged.
    if (!SendMessage(std::make_unique<HeartbeatComChanMessage>())) {
        KLOG_ERROR("com: failed to ping message...");
    }
}
