#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "protocols/src/kufp/kufp_udp_io_channel.h"
#include "video/src/video_packet_stats.h"

// The UDP video transport below the video channel: for every authenticated
// KUFP chunk it tracks which chunks of the last frames arrived, asks the
// streamer to resend missing chunks or frames, and reports the incoming byte
// rate and delay variation.
//
// Retransmission request "rG": 0x72 0x47, version 1, frame id, u16 count n
// (0 = the whole frame), n u16 chunk numbers (at most 733 per packet).
// Feedback "gE": 0x67 0x45, version 1, u32 bytes per second, i32 mean delay
// variation (microseconds), u32 last timestamp; at most one per 50 ms.
//
// A chunk is asked for again only after a round trip, and the number of
// request packets per second is capped: under heavy loss every chunk would
// otherwise re-request every gap, and the requests would grow with the loss
// squared.
//
// Chunks arrive on the engine thread; the metrics getters take the lock from
// any thread.
class RemoteBitrateEstimatorIOChannel : public KufpUdpIOChannel {
  public:
    using Clock = std::function<std::int64_t()>;  // steady clock, microseconds

    static constexpr std::size_t kPacketSize = 1472;
    static constexpr std::size_t kMaxNumbersPerRequest = 733;
    static constexpr std::int64_t kRateWindowUs = 250000;
    static constexpr std::int64_t kFeedbackIntervalUs = 50000;
    static constexpr std::uint8_t kMaxFrameSpan = 20;
    // Request packets sent in any one second, at most.
    static constexpr std::uint32_t kMaxRequestsPerSecond = 240;
    // Until a latency is measured, the round trip a request waits for.
    static constexpr std::int64_t kDefaultRoundTripUs = 30000;

    RemoteBitrateEstimatorIOChannel(std::string name, std::string host, std::uint16_t port,
                                    std::set<std::int32_t> families, const ConnectConfig& config,
                                    std::vector<std::uint8_t> connectPayload, std::shared_ptr<CryptoCipher> cipher,
                                    std::shared_ptr<VideoPacketStats::Observer> observer);

    void WaitForIFrame();
    std::int32_t GetEstimatorMetrics(std::array<std::uint64_t, 11>& out);
    void PrintEstimatorStats();
    // The measured round trip, microseconds (0 or less: unknown).
    void SetRoundTrip(std::int64_t roundTripUs);
    // Tests replace the steady clock.
    void SetEstimatorClock(Clock clock) { m_Clock = std::move(clock); }
    std::uint64_t GetSuppressedRequests();

  protected:
    void OnKufpChunkReceived(const UdpDataChunk& chunk) override;

  private:
    struct FrameRecord {
        std::vector<bool> received;
        std::map<std::uint16_t, std::uint32_t> requests;
        // When each chunk was last asked for (steady microseconds).
        std::map<std::uint16_t, std::int64_t> lastAsked;
        std::int32_t remaining = 0;
        std::uint32_t fullRequests = 0;
        std::int64_t lastFullRequest = 0;
    };
    struct RateEntry {
        std::int64_t receiveTime;
        std::int32_t delayVariation;
        std::int32_t size;
    };

    std::int64_t NowUs() const;
    static std::uint8_t Distance(std::uint8_t from, std::uint8_t to) { return static_cast<std::uint8_t>(to - from); }
    bool InWindow(std::uint8_t id) const;
    void RequestUpTo(std::uint8_t lastId);
    void RequestGapOfNewest();
    void ResetRecord(FrameRecord& record, std::uint16_t count);
    // Collects numbers into request packets for `frameId`, sending each full
    // one; returns how many numbers were sent.
    void SendNumbers(std::uint8_t frameId, const std::vector<std::uint16_t>& numbers);
    bool SendRequest(std::size_t size);
    bool MayAsk(std::int64_t lastAsked, std::int64_t now) const;
    void SendFeedback();

    std::deque<RateEntry> m_RateWindow;
    std::int64_t m_LastReceive = -1;
    std::int64_t m_LastFeedback = -1;
    std::uint32_t m_WindowBytes = 0;
    std::int32_t m_WindowDelayVariation = 0;
    std::uint32_t m_LastTimestamp = 0;
    std::uint32_t m_PreviousTimestamp = 0;
    std::int32_t m_WindowCount = 0;
    std::uint8_t m_Oldest = 0;
    std::uint8_t m_Newest = 0;
    bool m_WaitingForIFrame = true;
    std::array<std::uint8_t, kPacketSize> m_Request{};
    std::array<std::uint8_t, kPacketSize> m_Feedback{};
    std::map<std::uint8_t, FrameRecord> m_Frames;
    std::int64_t m_PreviousDelay = 0;
    std::int64_t m_RoundTripUs = kDefaultRoundTripUs;
    std::int64_t m_RequestSecondStart = 0;
    std::uint32_t m_RequestsThisSecond = 0;
    std::uint64_t m_SuppressedRequests = 0;
    std::recursive_mutex m_Mutex;
    VideoPacketStats m_PacketStats;
    Clock m_Clock;
};
