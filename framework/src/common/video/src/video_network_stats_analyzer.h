#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ctrlchanv2/quendor_stats.h"
#include "video/src/video_network_metrics.h"

// Once a second (the "StatsAnalyzer" thread) judges the video stream's
// network path: fetches the streamer's capture statistics and the video
// channel's counters through its interface, computes drop, jitter, ping and
// byte counts over the last second and hands them to its observers.
//
// The fetches happen outside the observers lock: the streamer's answer may
// take a second, and adding or removing an observer (the main thread) must
// not wait for it.
class VideoNetworkStatsAnalyzer {
  public:
    struct Stats {
        float packetDrop = 0.0f;  // 0 to 1
        float jitter = 0.0f;      // milliseconds
        float ping = 0.0f;        // milliseconds
        float receivedBytes = 0.0f;
        float sentBytes = 0.0f;
    };
    class Interface {
      public:
        virtual ~Interface() = default;
        virtual std::int32_t GetNetworkMetrics(VideoNetworkMetrics& out) = 0;
        // May wait up to a second for the streamer.
        virtual std::int32_t GetVmMetrics(QuendorStats& out) = 0;
    };
    class Observer {
      public:
        virtual ~Observer() = default;
        virtual void OnNewStatsComputed(const Stats& stats) = 0;
    };

    // `period` is one second in the client; tests run computations by hand
    // with a period of zero (no thread).
    explicit VideoNetworkStatsAnalyzer(std::shared_ptr<Interface> source,
                                       std::chrono::milliseconds period = std::chrono::seconds(1));
    virtual ~VideoNetworkStatsAnalyzer();

    void AddObserver(const std::shared_ptr<Observer>& observer);
    void RemoveObserver(const std::shared_ptr<Observer>& observer);
    void CallObservers(const std::function<void(Observer&)>& function);
    // One cycle of the loop.
    void ComputeOnce();

  private:
    void Run();
    bool HasObservers();

    std::weak_ptr<Interface> m_Source;
    std::recursive_mutex m_ObserversMutex;
    std::vector<std::weak_ptr<Observer>> m_Observers;
    std::atomic<bool> m_Running{true};
    std::mutex m_WakeMutex;
    std::condition_variable m_Wake;
    std::chrono::milliseconds m_Period;
    QuendorStats m_PreviousCapture{};
    VideoNetworkMetrics m_PreviousNetwork{};
    std::thread m_Thread;
};

