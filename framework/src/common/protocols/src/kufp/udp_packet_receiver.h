#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "protocols/src/kufp/udp_data_chunk.h"
#include "protocols/src/kufp/udp_frame.h"
#include "stats/stats_list.h"

using UdpFrameList = std::list<std::unique_ptr<UdpFrame>>;

// Files KUFP chunks into their frames, keeps the frames in progress in id
// order and hands complete frames over in order. Frame ids are 8-bit and
// wrap: b is "ahead" of a by (b - a) mod 256, and "newer" when ahead by 1 to
// 127.
//
// A frame leaves the list when it is handed over, given up as lost (it stayed
// incomplete too long, or the window moved past it), discarded by a key frame
// or a resynchronisation, refused by a chunk, or found to be a duplicate.
// Frames are given up only when they are incomplete: complete frames behind
// a lost one are handed over after it, and ids never seen are reported as
// empty placeholder frames so the owner can count them.
//
// OnChunk runs on the channel's engine thread; PrintStats and
// GetPacketCounters from any thread (a recursive mutex serialises them).
class UdpPacketReceiver {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Codes of OnChunk besides 0 (frames handed over) and CheckFrame's own.
    static constexpr int kNothingYet = -1;
    static constexpr int kDuplicateFrame = -2;
    static constexpr int kOldChunk = -3;
    static constexpr int kFramesLost = -4;
    static constexpr int kChunkDoesNotFit = -5;

    // How long a frame may stay incomplete before it is given up.
    static constexpr std::chrono::nanoseconds kFrameExpiry{299'999'999};

    // `window`: how many frames may be in progress ahead of the last one
    // handed over (video 5, audio and cursor 2). `clock` defaults to the
    // steady clock.
    explicit UdpPacketReceiver(std::uint8_t window, Clock clock = {});
    virtual ~UdpPacketReceiver();

    UdpPacketReceiver(const UdpPacketReceiver&) = delete;
    UdpPacketReceiver& operator=(const UdpPacketReceiver&) = delete;

    // Called when the channel starts; the video receiver waits for a key
    // frame again.
    virtual void Reset() {}

    // Takes the chunk. Clears both lists, then fills them in order: frames
    // handed over in `completed`, frames given up (and frames CheckFrame
    // refused) in `lost`. Returns 0 when frames were handed over (`lost` may
    // hold frames too), kNothingYet when nothing changed, kDuplicateFrame,
    // kOldChunk, kFramesLost (nothing handed over, `lost` filled),
    // kChunkDoesNotFit (that frame discarded), or CheckFrame's refusal code.
    int OnChunk(std::unique_ptr<UdpDataChunk> chunk, UdpFrameList& completed, UdpFrameList& lost);

    // Logs "<name> stats:" and the statistics.
    void PrintStats();
    // Sample counts of "packets received" and "dropped old packets".
    std::pair<std::uint64_t, std::uint64_t> GetPacketCounters();
    // A copy of the statistics (any thread).
    StatsList GetStats();
    std::size_t GetFramesInProgress();

  protected:
    // A new empty frame of the subclass's type.
    virtual std::unique_ptr<UdpFrame> CreateFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber,
                                                  std::int16_t frameType) = 0;
    // 0 to accept a complete frame, a negative code to refuse it.
    virtual int CheckFrame(UdpFrame& frame) = 0;
    // "Video", "Audio" or "Cursor".
    virtual std::string GetName() const = 0;

  private:
    static std::uint8_t Ahead(std::uint8_t b, std::uint8_t a) { return static_cast<std::uint8_t>(b - a); }
    static bool Newer(std::uint8_t b, std::uint8_t a) {
        const std::uint8_t ahead = Ahead(b, a);
        return ahead >= 1 && ahead <= 127;
    }

    UdpFrameList::iterator Find(std::uint8_t frameId);
    void Insert(std::unique_ptr<UdpFrame> frame);
    // Placeholders for the ids between the last id and `frameId`.
    void FillGapBefore(std::uint8_t frameId, UdpFrameList& lost);
    // Hands over the complete frames that are next in order, and gives up
    // incomplete frames while the newest frame is beyond the window or, when
    // `expired`, up to m_ExpireThrough.
    int Flush(UdpFrameList& completed, UdpFrameList& lost, bool expired);
    int Emit(std::unique_ptr<UdpFrame> frame, UdpFrameList& completed, UdpFrameList& lost);
    std::uint8_t Reference() const { return m_HasLast ? m_LastId : m_Frames.front()->GetFrameNumber(); }
    void LogRefusedChunk(const UdpDataChunk& chunk, const UdpFrame& frame);

    std::uint8_t m_Window;
    UdpFrameList m_Frames;
    std::uint8_t m_LastId = 0;
    bool m_HasLast = false;
    // Id of the newest frame found expired at the last frame creation.
    std::uint8_t m_ExpireThrough = 0;

    StatsList m_Stats;
    std::uint8_t m_PacketsReceived;
    std::uint8_t m_DroppedFrames;
    std::uint8_t m_DroppedOldPackets;
    std::uint8_t m_CompleteFrames;
    std::uint8_t m_MissedPacket;
    std::uint8_t m_MissedFrames;
    std::uint8_t m_DuplicateFrames;
    std::uint8_t m_AverageFps;
    std::uint8_t m_TotalDataSize;

    std::chrono::steady_clock::time_point m_LastFpsSample{};
    std::int32_t m_FramesSinceSample = 0;
    Clock m_Clock;
    std::recursive_mutex m_Mutex;
};
