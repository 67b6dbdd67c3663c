/*
 * Samples a channel's counters once per period on its own thread. It turns the change since the
 * previous sample into packet drop, jitter, ping and byte counts, and passes them to each live
 * observer. VideoNetworkNotifications is one such observer: it maps each sample to a network state
 * with hysteresis and reports changes. Both the source and the observers are held weakly.
 */
#include "video/src/video_network_stats_analyzer.h"
#include "video/src/video_network_notifications.h"

#include <pthread.h>

#include <algorithm>

#include "logger/logger.h"

namespace {

// Positions in the estimator block.
constexpr std::size_t kReceived = 0;
constexpr std::size_t kUnique = 1;
constexpr std::size_t kResent = 3;
constexpr std::size_t kDelayVariation = 7;
constexpr std::size_t kTotalData = 8;

}  // namespace

VideoNetworkStatsAnalyzer::VideoNetworkStatsAnalyzer(std::shared_ptr<Interface> source,
                                                     std::chrono::milliseconds period)
    : m_Source(source), m_Period(period) {
    // With a non-positive period no thread starts, and samples are taken only when ComputeOnce is
    // called directly.
    if (period.count() > 0) {
        m_Thread = std::thread(&VideoNetworkStatsAnalyzer::Run, this);
    }
}

VideoNetworkStatsAnalyzer::~VideoNetworkStatsAnalyzer() {
    {
        // The flag is set under the wake mutex so the thread cannot test it, miss the notify, and
        // then sleep a whole period before stopping.
        std::lock_guard lock(m_WakeMutex);
        m_Running = false;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
}

void VideoNetworkStatsAnalyzer::AddObserver(const std::shared_ptr<Observer>& observer) {
    std::lock_guard lock(m_ObserversMutex);
    m_Observers.push_back(observer);
}

void VideoNetworkStatsAnalyzer::RemoveObserver(const std::shared_ptr<Observer>& observer) {
    std::lock_guard lock(m_ObserversMutex);
    m_Observers.erase(std::remove_if(m_Observers.begin(), m_Observers.end(),
                                     [&](const std::weak_ptr<Observer>& entry) { return entry.lock() == observer; }),
                      m_Observers.end());
}

// The callback runs with the observers lock held, so an observer must not add or remove observers
// from inside it. Entries whose observer is gone are erased on the way.
void VideoNetworkStatsAnalyzer::CallObservers(const std::function<void(Observer&)>& function) {
    std::lock_guard lock(m_ObserversMutex);
    for (auto it = m_Observers.begin(); it != m_Observers.end();) {
        if (auto observer = it->lock()) {
            function(*observer);
            ++it;
        } else {
            KLOG_INFO("Removing destroyed observer");
            it = m_Observers.erase(it);
        }
    }
}

bool VideoNetworkStatsAnalyzer::HasObservers() {
    std::lock_guard lock(m_ObserversMutex);
    return !m_Observers.empty();
}

void VideoNetworkStatsAnalyzer::Run() {
    pthread_setname_np(pthread_self(), "StatsAnalyzer");
    while (m_Running) {
        {
            std::unique_lock lock(m_WakeMutex);
            // Returns after one period, or at once when the destructor clears m_Running. That last
            // wake still runs ComputeOnce before the loop ends.
            m_Wake.wait_for(lock, m_Period, [this] { return !m_Running.load(); });
        }
        ComputeOnce();
    }
}

void VideoNetworkStatsAnalyzer::ComputeOnce() {
    auto source = m_Source.lock();
    if (!source || !HasObservers()) {
        return;
    }
    QuendorStats capture;
    if (source->GetVmMetrics(capture) < 0) {
        return;
    }
    const std::uint64_t sentNow = capture.video.total_data_sent;
    const std::uint64_t sentBefore = m_PreviousCapture.video.total_data_sent;
    // A send counter that went backwards counts as 0 bytes sent instead of wrapping around.
    const float sent = sentNow > sentBefore ? static_cast<float>(sentNow - sentBefore) : 0.0f;
    m_PreviousCapture = capture;
    VideoNetworkMetrics network;
    if (source->GetNetworkMetrics(network) < 0) {
        return;
    }
    // The baseline starts zeroed, so the first sample spans everything counted since the channel
    // began.
    const VideoNetworkMetrics delta = SubtractNetworkMetrics(network, m_PreviousNetwork);
    m_PreviousNetwork = network;
    const auto received = static_cast<float>(delta.estimator[kReceived]);
    const auto resent = static_cast<float>(delta.estimator[kResent]);
    // A window without packets yields no sample, which also keeps the drop ratio away from a
    // division by zero.
    if (received + resent == 0.0f) {
        return;
    }
    Stats stats;
    // Resent packets over all packets: 970 received and 30 resent give 30 / 1000 = 0.03.
    stats.packetDrop = resent / (received + resent);
    const auto unique = static_cast<float>(delta.estimator[kUnique]);
    stats.jitter = unique > 0.0f ? static_cast<float>(delta.estimator[kDelayVariation]) / unique : 0.0f;
    // Latency comes from the current record, not the difference: 45000 us gives 45 ms.
    stats.ping = static_cast<float>(network.video.latencyUs) / 1000.0f;
    stats.receivedBytes = static_cast<float>(delta.estimator[kTotalData]);
    stats.sentBytes = sent;
    CallObservers([&](Observer& observer) { observer.OnNewStatsComputed(stats); });
}

namespace {

const char* StateName(std::int32_t state) {
    switch (state) {
        case 0:
            return "initializing";
        case 1:
            return "great";
        case 2:
            return "laggy";
        case 3:
            return "unstable";
        default:
            return "unknown";
    }
}

}  // namespace

void VideoNetworkNotifications::OnNewStatsComputed(const VideoNetworkStatsAnalyzer::Stats& stats) {
    // Each measure turns bad above one threshold and good again only below a lower one. A drop of
    // 0.025 therefore keeps whichever verdict it had.
    if (m_DropGood && stats.packetDrop > 0.03f) {
        m_DropGood = false;
    } else if (!m_DropGood && stats.packetDrop < 0.02f) {
        m_DropGood = true;
    }
    // Jitter is judged relative to ping, and only when a ping is known.
    if (stats.ping > 0.0f) {
        const float ratio = stats.jitter / stats.ping;
        if (m_JitterGood && ratio > 10.0f) {
            m_JitterGood = false;
        } else if (!m_JitterGood && ratio < 6.0f) {
            m_JitterGood = true;
        }
    }
    if (m_PingGood && stats.ping > 70.0f) {
        m_PingGood = false;
    } else if (!m_PingGood && stats.ping < 50.0f) {
        m_PingGood = true;
    }
    // Drop or jitter trouble makes the state unstable, ahead of a high ping. Since next is never
    // kInitializing, the first sample is always reported.
    const State next = (!m_DropGood || !m_JitterGood) ? State::kUnstable
                       : !m_PingGood                ? State::kLaggy
                                                    : State::kGreat;
    if (next == m_State) {
        return;
    }
    if (auto observer = m_Observer.lock()) {
        observer->SendEvent(static_cast<std::int32_t>(m_State), static_cast<std::int32_t>(next));
    }
    KLOG_INFO("Switch from {} to {} | Packet drop {:.1f}% | Jitter {:.1f}ms | Ping {:.1f}ms", StateName(static_cast<std::int32_t>(m_State)),
              StateName(static_cast<std::int32_t>(next)), stats.packetDrop * 100.0f, stats.jitter, stats.ping);
    m_State = next;
}
