#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "stats/stats_list.h"

// The per-chunk counters of a UDP video stream ("VideoPacketStats") and the
// observer that adapts the bitrate from them. Guarded by the estimator's lock.
class VideoPacketStats {
  public:
    class Observer {
      public:
        virtual ~Observer() = default;
        // Every valid data chunk: streamer timestamp minus local receive time
        // (microseconds), and its size in bytes.
        virtual void OnPacket(std::int64_t delay, std::uint32_t size) = 0;
        // Chunks resent for a frame that completed.
        virtual void OnResent(std::uint64_t resent) = 0;
    };

    enum Counter : std::uint8_t {
        IncomingByterate,
        PacketRequest,
        ReceivedPackets,
        UniqueReceivedPackets,
        RequiredPackets,
        ResentPackets,
        FullFramesResend,
        PartialFramesResend,
        UniqueChunkResend,
        TimestampDeltaVariance,
        TotalDataSize,
        TrueMissingPackets,
        TrueExpectedPackets,
        kCounterCount,
    };

    explicit VideoPacketStats(std::shared_ptr<Observer> observer);

    void Record(Counter counter, std::uint64_t value) { m_List.Record(m_Index[counter], value); }
    std::uint64_t Total(Counter counter) const { return m_List.GetStat(m_Index[counter]).GetTotal(); }
    // "received video packets" to "true expected packets".
    std::array<std::uint64_t, 11> EstimatorBlock() const;
    Observer* GetObserver() const { return m_Observer.get(); }
    void Print() const { m_List.Print(); }

  private:
    std::shared_ptr<Observer> m_Observer;
    StatsList m_List;
    std::array<std::uint8_t, kCounterCount> m_Index{};
};
