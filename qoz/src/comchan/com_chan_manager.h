#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "comchan/com_chan_channel.h"
#include "core/base_engine.h"
#include "events/session_events.h"
#include "values/quit_reason.h"

namespace QOZ {

// Owns the launcher channel on the "Com Chan" engine and reports its start
// and end to the application as KestroComChanStartedEvent and
// KestroComChanStoppedEvent.
//
// Start and Stop run on the main thread; IsReady and the Send operations on
// any thread (the channel pointer is read and cleared under a lock, and the
// channel queues messages sent off its engine thread). The state handler runs
// on the engine thread.
//
// Always owned through std::shared_ptr.
class ComChanManager : public std::enable_shared_from_this<ComChanManager> {
public:
    using StateHandler = std::function<void(const KestroComChanEvents&)>;
    using ActionHandler = std::function<void(const nlohmann::json&)>;

    // Throws std::invalid_argument when `stateHandler` is empty: the
    // application waits for the started event, so a manager that cannot
    // deliver it is a programming error. `heartbeatPeriodMs` exists for tests.
    ComChanManager(int descriptor, std::shared_ptr<BaseEngine> engine, const StateHandler& stateHandler,
                   std::uint32_t heartbeatPeriodMs = ComChanChannel::kHeartbeatPeriodMs);

    // Main thread. Creates the channel and hands it to the engine, which
    // starts it. Always 0.
    int Start(const ActionHandler& onAction);
    // Any thread: a channel exists and its combined state is Started.
    bool IsReady();
    // Main thread. Waits, at most `limit`, until the lines queued before the
    // call have been handed to the pipe (stopping discards what is still
    // queued, and the last line, "finish", must reach the launcher). False
    // when the limit passed or there is no channel.
    bool Flush(std::chrono::milliseconds limit);
    // Main thread. Drops the channel and has the engine stop it. Always 0.
    int Stop();

    // Any thread. False when there is no channel or it refused the line.
    bool SendNotification(const std::string& type, const nlohmann::json& args);
    bool SendChannelStatus(const std::string& channel, const std::string& status, const std::string& reason);
    bool SendChannelError(const std::string& channel, const std::string& status, std::int64_t code,
                          QuitReason reason);
    bool SendMetric(const nlohmann::json& metric);

private:
    std::shared_ptr<ComChanChannel> GetChannel();

    int m_Descriptor;
    std::shared_ptr<BaseEngine> m_Engine;
    std::mutex m_ChannelMutex;
    std::shared_ptr<ComChanChannel> m_Channel;  // guarded by m_ChannelMutex
    StateHandler m_StateHandler;
    std::uint32_t m_HeartbeatPeriodMs;
};

}  // namespace QOZ
