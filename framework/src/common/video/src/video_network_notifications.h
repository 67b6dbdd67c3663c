#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "video/src/video_network_stats_analyzer.h"

// Turns each second's figures into a network state with hysteresis and
// reports each change. Analyzer thread.
class VideoNetworkNotifications : public VideoNetworkStatsAnalyzer::Observer {
  public:
    // kUnknown is what a receiver of a value outside this list shows.
    enum class State : std::int32_t {
        kInitializing = 0,
        kGreat = 1,
        kLaggy = 2,
        kUnstable = 3,
        kUnknown = 4,
    };
    // The name for log lines; other values in decimal.
    static std::string StateLogName(State state);
    class Observer {
      public:
        virtual ~Observer() = default;
        virtual void SendEvent(std::int32_t previous, std::int32_t next) = 0;
    };

    explicit VideoNetworkNotifications(std::shared_ptr<Observer> observer) : m_Observer(std::move(observer)) {}
    void OnNewStatsComputed(const VideoNetworkStatsAnalyzer::Stats& stats) override;
    State GetState() const { return m_State; }

  private:
    std::weak_ptr<Observer> m_Observer;
    bool m_DropGood = true;
    bool m_JitterGood = true;
    bool m_PingGood = true;
    State m_State = State::kInitializing;
};

inline std::string VideoNetworkNotifications::StateLogName(State state) {
    switch (state) {
        case State::kInitializing:
            return "kInitializing";
        case State::kGreat:
            return "kGreat";
        case State::kLaggy:
            return "kLaggy";
        case State::kUnstable:
            return "kUnstable";
        case State::kUnknown:
            return "kUnknown";
    }
    return std::to_string(static_cast<std::int32_t>(state));
}
