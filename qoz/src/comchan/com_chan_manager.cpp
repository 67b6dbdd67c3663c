/*
 * Builds the launcher channel, hosts it on a shared engine and reports its start and end to the
 * application through the state handler. Start creates the channel and publishes it under
 * m_ChannelMutex before the engine starts it. IsReady and the Send operations copy the pointer
 * under that lock and act on the copy. Stop clears the pointer under the lock and then removes the
 * channel from the engine, and Flush uses the engine's callback queue to wait for queued lines
 * before that.
 */
#include "comchan/com_chan_manager.h"

#include <future>
#include <stdexcept>
#include <utility>

#include "logger/logger.h"
#include "utils/defines.h"

namespace QOZ {

ComChanManager::ComChanManager(int descriptor, std::shared_ptr<BaseEngine> engine, const StateHandler& stateHandler,
                               std::uint32_t heartbeatPeriodMs)
    : m_Descriptor(descriptor),
      m_Engine(std::move(engine)),
      m_StateHandler(stateHandler),
      m_HeartbeatPeriodMs(heartbeatPeriodMs) {
    if (!m_StateHandler) {
        throw std::invalid_argument("ComChanManager needs a state handler");
    }
}

int ComChanManager::Start(const ActionHandler& onAction) {
    std::weak_ptr<ComChanManager> weakSelf;
    try {
        // shared_from_this throws std::bad_weak_ptr when the manager is not yet owned by a
        // shared_ptr; that case is logged as fatal.
        weakSelf = shared_from_this();
    } catch (const std::bad_weak_ptr& error) {
        KLOG_FATAL("Failed to convert to weak_ptr {}", error.what());
    }
    ComChanManager* self = this;
    // The state callback holds only a weak pointer. The manager owns the channel and the channel
    // owns this callback, so a strong pointer would keep both alive forever.
    auto onState = [weakSelf, self](const Channel::State& state) {
        KLOG_INFO("Com chan channel now in state {}", ComChanStateName(state));
        const std::shared_ptr<ComChanManager> manager = weakSelf.lock();
        if (!manager || self == nullptr) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        // Only Running and Stopped reach the application; other states are only logged.
        if (state == Channel::State::Running) {
            manager->m_StateHandler(KestroComChanEvents{KestroComChanStartedEvent{}});
        } else if (state == Channel::State::Stopped) {
            manager->m_StateHandler(KestroComChanEvents{KestroComChanStoppedEvent{}});
        }
    };
    auto channel = std::shared_ptr<ComChanChannel>(
        new ComChanChannel(m_Descriptor, std::move(onState), onAction, m_HeartbeatPeriodMs));
    {
        // Published before the engine gets the channel, so IsReady can see it as soon as it
        // reaches Running.
        std::lock_guard lock(m_ChannelMutex);
        m_Channel = channel;
    }
    // Without an engine the channel is stored but never started, so IsReady stays false.
    if (m_Engine) {
        m_Engine->Add(channel);
    }
    return 0;
}

std::shared_ptr<ComChanChannel> ComChanManager::GetChannel() {
    std::lock_guard lock(m_ChannelMutex);
    return m_Channel;
}

bool ComChanManager::IsReady() {
    const auto channel = GetChannel();
    return channel && channel->getChannelState() == Channel::State::Running;
}

bool ComChanManager::Flush(std::chrono::milliseconds limit) {
    const auto channel = GetChannel();
    if (!channel || !m_Engine || !m_Engine->isStarted()) {
        return false;
    }
    // One deadline covers both turns: with a 500 ms limit, a first turn that takes 300 ms leaves
    // 200 ms for the second.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The queue is written at the start of each turn of the engine's loop;
    // two completed turns after this call mean the queued lines went out.
    for (int turn = 0; turn < 2; ++turn) {
        // The promise is shared with the callback, so a callback that runs after a timed-out wait
        // still sets a live promise.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        m_Engine->CallCb(std::weak_ptr<Channel>(channel), [done] { done->set_value(); });
        if (future.wait_until(deadline) != std::future_status::ready) {
            return false;
        }
    }
    return true;
}

int ComChanManager::Stop() {
    std::shared_ptr<ComChanChannel> channel;
    {
        std::lock_guard lock(m_ChannelMutex);
        // Clearing under the lock makes every later Send and IsReady fail at once, before the
        // engine has finished stopping the channel. A second Stop finds null and does nothing.
        channel = std::exchange(m_Channel, nullptr);
    }
    if (channel && m_Engine) {
        m_Engine->Remove(channel);
    }
    return 0;
}

bool ComChanManager::SendNotification(const std::string& type, const nlohmann::json& args) {
    const auto channel = GetChannel();
    return channel && channel->SendNotification(type, args);
}

bool ComChanManager::SendChannelStatus(const std::string& channel, const std::string& status,
                                       const std::string& reason) {
    const auto link = GetChannel();
    if (!link) {
        return false;
    }
    // An empty reason is logged as "none" but passed on empty.
    KLOG_INFO("Send channel {} status {} (reason: {})", channel, status, reason.empty() ? "none" : reason);
    return link->SendChannelStatus(channel, status, reason);
}

bool ComChanManager::SendChannelError(const std::string& channel, const std::string& status, std::int64_t code,
                                      QuitReason reason) {
    const auto link = GetChannel();
    if (!link) {
        return false;
    }
    // The reason goes out as its name, which is used in both the log and the line.
    const std::string word(QuitReasonName(reason));
    KLOG_INFO("Send channel error {} ({})", code, word);
    return link->SendChannelError(channel, status, code, word);
}

bool ComChanManager::SendMetric(const nlohmann::json& metric) {
    const auto channel = GetChannel();
    return channel && channel->SendMetric(metric);
}

}  // namespace QOZ
