#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "comchan/line_splitter.h"
#include "core/cancelable_channel.h"
#include "logger/log_throttle.h"
#include "network/message_io_channel.h"
#include "network/pingable_channel.h"
#include "network/pipe_io_channel.h"

// The link to the launcher that started the client: newline-separated JSON
// over the inherited pipe. Reads commands, writes notifications, channel
// status and error reports, metrics and a heartbeat every minute.
//
// Lives on its own engine ("Com Chan"): start, stop, reads, command handling,
// handler calls, heartbeats and every write run on that engine's thread. The
// Send operations may be called from any thread; off the engine thread they
// queue the message (the queue takes any number of producers) and the engine
// writes it. getChannelState may be called from any thread.
class ComChanChannel : public PipeIOChannel, public MessageIOChannel, public CancelableChannel, public PingableChannel {
public:
    using StateHandler = std::function<void(const Channel::State&)>;
    using ActionHandler = std::function<void(const nlohmann::json&)>;

    // Every outgoing line, line feed included, fits this many bytes.
    static constexpr std::size_t kMaxLineLength = 1500;
    static constexpr std::uint32_t kHeartbeatPeriodMs = 60000;
    // A command line longer than this is dropped; what was read of it is not
    // kept.
    static constexpr std::size_t kMaxCommandLength = 64 * 1024;
    // At most one log line per interval about command lines that could not
    // be read; the rest are counted.
    static constexpr std::chrono::milliseconds kInvalidLineLogInterval{1000};

    // Command words are recognised by their HashString value.
    static constexpr std::uint64_t kCmdQuit = 0x17C9E79A8ULL;
    static constexpr std::uint64_t kCmdAction = 0x653108AA843ULL;
    static constexpr std::uint64_t kCmdSignalB = 0x7BE028329C5EB8E2ULL;
    static constexpr std::uint64_t kCmdSignalA = 0xA76BE209B790FEE9ULL;
    static constexpr std::uint64_t kCmdValue = 0xC08658469397E5E9ULL;
    static constexpr std::uint64_t kCmdColorSpace = 0xE1A4F7E6A7904449ULL;
    static constexpr std::uint64_t kColorSpaceFull = 0x17C9A2358ULL;
    static constexpr std::uint64_t kColorSpaceOther = 0x17C9F334AULL;
    // The code the value command passes to m_OnValue.
    static constexpr std::uint8_t kValueCode = 8;

    // `descriptor` is the launcher's end of the pipe (opened in inter-process
    // mode at start). `heartbeatPeriodMs` and `invalidLineLogInterval` exist
    // for tests.
    ComChanChannel(int descriptor, StateHandler onStateChanged, ActionHandler onAction,
                   std::uint32_t heartbeatPeriodMs = kHeartbeatPeriodMs,
                   std::chrono::milliseconds invalidLineLogInterval = kInvalidLineLogInterval);
    ~ComChanChannel() override = default;

    // Handlers called on the engine thread; each may be left empty.
    std::function<void(std::uint8_t, int)> m_OnValue;
    std::function<void()> m_OnSignalA;
    std::function<void()> m_OnSignalB;
    std::function<void()> m_OnQuit;
    std::function<void(bool)> m_OnColorSpace;
    ActionHandler m_OnAction;
    StateHandler m_OnStateChanged;

    // Engine thread.
    bool start(uv_loop_s* loop) override;
    bool stop() override;
    // Any thread.
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;

    // Engine thread (the pipe part's read callback).
    void OnDataReceived(std::uint8_t* data, std::size_t length) override;
    void OnReceiveError(std::int32_t status) override;

    // Any thread. True when the line was written (engine thread) or queued;
    // false when it is over kMaxLineLength (logged), or the channel does not
    // take messages (not started, stopped, queue full).
    bool SendNotification(const std::string& type, const nlohmann::json& args);
    bool SendChannelStatus(const std::string& channel, const std::string& status, const std::string& reason);
    bool SendChannelError(const std::string& channel, const std::string& status, std::int64_t code,
                          const std::string& reason);
    bool SendMetric(const nlohmann::json& metric);

    // Engine thread: writes one heartbeat line now.
    void OnPingTimerCallback();

protected:
    void SendPing() override { OnPingTimerCallback(); }

private:
    bool Queue(std::unique_ptr<class ComChanMessage> message, const char* kind);
    void HandleLine(const std::string& line);

    std::atomic<State> m_State{State::Stopped};
    void LogInvalidLine(const nlohmann::json::exception& error);

    LineSplitter m_Splitter{kMaxCommandLength};
    // Engine thread.
    LogThrottle m_InvalidLineLog;
    std::uint64_t m_InvalidLines = 0;
};

// "Started", "Stopped", "Starting", "Stopping", or the number for any other
// value.
std::string ComChanStateName(Channel::State state);
