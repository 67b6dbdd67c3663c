/*
 * Reassembles chunks into frames and releases them in wrapping-id order for a receiver subclass.
 * OnChunk is the entry point for data. Under the recursive mutex it records byte and packet
 * counts, resynchronises on a distant key-frame chunk and drops chunks behind the last id. It then
 * files the chunk into a found or newly created frame and calls Flush. Flush walks the front of
 * the sorted list: frames next in order go to Emit, which moves m_LastId and asks the subclass's
 * CheckFrame, and incomplete frames are given up once the window or an expiry forces it. m_LastId
 * and m_HasLast hold the last id handed over or given up, and every step uses them to decide what
 * "next" and "old" mean.
 */
#include "protocols/src/kufp/udp_packet_receiver.h"

#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"

namespace {
// A key-frame chunk this close behind the last id is a late chunk, not a new
// start.
constexpr std::uint8_t kResyncDistance = 7;
// A chunk ahead of the next expected id by this much or more is old.
constexpr std::uint8_t kOldDistance = 129;
// Emit records one "average fps" sample per period of this length: the number of frames handed
// over since the previous sample.
constexpr std::chrono::nanoseconds kFpsPeriod{1'000'000'001};
}  // namespace

UdpPacketReceiver::UdpPacketReceiver(std::uint8_t window, Clock clock)
    : m_Window(window), m_Stats(0, "UDP packet receiver"), m_Clock(std::move(clock)) {
    // Calling an empty std::function throws, so an unset Clock falls back to the steady clock;
    // tests pass their own to control expiry and fps sampling.
    if (!m_Clock) {
        m_Clock = [] { return std::chrono::steady_clock::now(); };
    }
    m_PacketsReceived = m_Stats.AddStat("packets received");
    m_DroppedFrames = m_Stats.AddStat("dropped frames");
    m_DroppedOldPackets = m_Stats.AddStat("dropped old packets");
    m_CompleteFrames = m_Stats.AddStat("complete frames");
    m_MissedPacket = m_Stats.AddStat("missed packet");
    m_MissedFrames = m_Stats.AddStat("missed frames");
    m_DuplicateFrames = m_Stats.AddStat("duplicate frames");
    m_AverageFps = m_Stats.AddStat("average fps");
    m_TotalDataSize = m_Stats.AddStat("total data size");
}

UdpPacketReceiver::~UdpPacketReceiver() = default;

UdpFrameList::iterator UdpPacketReceiver::Find(std::uint8_t frameId) {
    for (auto it = m_Frames.begin(); it != m_Frames.end(); ++it) {
        if ((*it)->GetFrameNumber() == frameId) {
            return it;
        }
    }
    return m_Frames.end();
}

// Keeps m_Frames sorted by wrapping id: the frame goes before the first one newer than it, so an
// equal id lands after the existing one. With ids 250, 254, 2 and a new id 0, neither 250 nor 254
// is newer than 0 but 2 is, giving 250, 254, 0, 2.
void UdpPacketReceiver::Insert(std::unique_ptr<UdpFrame> frame) {
    const std::uint8_t id = frame->GetFrameNumber();
    auto it = m_Frames.begin();
    while (it != m_Frames.end() && !Newer((*it)->GetFrameNumber(), id)) {
        ++it;
    }
    m_Frames.insert(it, std::move(frame));
}

// Each step advances m_LastId by one. With m_LastId 10 and frameId 13, placeholders 11 and 12 are
// reported and m_LastId ends at 12, making frameId the next id. An id whose placeholder
// CreateFrame refuses is still passed over.
void UdpPacketReceiver::FillGapBefore(std::uint8_t frameId, UdpFrameList& lost) {
    while (Newer(frameId, static_cast<std::uint8_t>(m_LastId + 1))) {
        ++m_LastId;
        auto placeholder = CreateFrame(m_LastId, 0, -1);
        if (placeholder) {
            placeholder->SetCreationTime(m_Clock());
            lost.push_back(std::move(placeholder));
        }
    }
}

// A differing max chunk number takes precedence in the log; otherwise the chunk number was out of
// the frame's range.
void UdpPacketReceiver::LogRefusedChunk(const UdpDataChunk& chunk, const UdpFrame& frame) {
    if (chunk.GetMaxChunkNumber() != frame.GetMaxChunkNumber()) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "chunk have a different max: {} != {}", frame.GetMaxChunkNumber(),
                         chunk.GetMaxChunkNumber());
    } else {
        KUFP_LOG_LIMITED(KLOG_ERROR, "frame id {} is out of bound ({} >= {})", frame.GetFrameNumber(),
                         chunk.GetChunkNumber(), frame.GetChunkCount());
    }
}

int UdpPacketReceiver::OnChunk(std::unique_ptr<UdpDataChunk> chunk, UdpFrameList& completed,
                               UdpFrameList& lost) {
    // Flush's call to Emit takes the same recursive mutex again, so it does not block.
    std::lock_guard lock(m_Mutex);
    // Cleared first so the lists hold only this chunk's results, even on an early return.
    completed.clear();
    lost.clear();
    // Pings and null chunks count toward no statistic.
    if (!chunk || chunk->IsPing()) {
        return kNothingYet;
    }
    m_Stats.Record(m_TotalDataSize, chunk->GetSize() - chunk->GetHeaderSize());
    m_Stats.Record(m_PacketsReceived, 1);

    const std::uint8_t id = chunk->GetFrameId();
    // A lambda rather than a value, because the resync below changes m_LastId.
    const auto next = [this] { return static_cast<std::uint8_t>(m_LastId + 1); };
    // With m_LastId 20, a key-frame chunk for 15 is 5 behind and is kept. One for 40 is 236 by
    // this measure, so every frame in progress is dropped and m_LastId becomes 39, making 40 next.
    // Before the first handover this is measured from m_LastId 0.
    if (chunk->GetFrameType() == 1 && id != next() && Ahead(m_LastId, id) >= kResyncDistance) {
        m_Stats.Record(m_DroppedFrames, m_Frames.size());
        m_Frames.clear();
        m_LastId = static_cast<std::uint8_t>(id - 1);
        m_HasLast = true;
    }
    // Old means 1 to 127 behind the next id. With next 50, id 45 is 251 ahead and refused, and so
    // is 49, the last id itself. Id 177 is 127 ahead and accepted.
    if (m_HasLast && Ahead(id, next()) >= kOldDistance) {
        m_Stats.Record(m_DroppedOldPackets, 1);
        return kOldChunk;
    }

    bool expired = false;
    auto it = Find(id);
    if (it == m_Frames.end()) {
        // Frames stuck for too long are given up when a new frame starts,
        // together with the ids before them, never the frames after them.
        const auto now = m_Clock();
        // The list is sorted, so the last expired frame found is the newest one. Expiry is checked
        // only when a chunk opens a new frame.
        for (auto& frame : m_Frames) {
            if (now - frame->GetCreationTime() > kFrameExpiry) {
                m_ExpireThrough = frame->GetFrameNumber();
                expired = true;
            }
        }
        // A refused creation leaves the list unchanged, though the chunk was already counted as
        // received.
        auto frame = CreateFrame(id, chunk->GetMaxChunkNumber(), chunk->GetFrameType());
        if (!frame) {
            return kChunkDoesNotFit;
        }
        frame->SetCreationTime(now);
        // A key frame discards every frame in progress without counting it as dropped or reporting
        // it in lost, so nothing is left to expire.
        if (frame->IsKeyFrame()) {
            m_Frames.clear();
            expired = false;
        }
        Insert(std::move(frame));
        // Looked up again because the frame was moved into the list.
        it = Find(id);
    }
    // A refused chunk discards its whole frame, with the chunks it already had, without reporting
    // it in lost.
    if ((*it)->insert(chunk) != 0) {
        LogRefusedChunk(*chunk, **it);
        m_Frames.erase(it);
        return kChunkDoesNotFit;
    }

    const int result = Flush(completed, lost, expired);
    if (!completed.empty()) {
        m_Stats.Record(m_CompleteFrames, completed.size());
    }
    return result;
}

int UdpPacketReceiver::Flush(UdpFrameList& completed, UdpFrameList& lost, bool expired) {
    // Misses are counted from the size on entry, so only frames added by this pass are recorded.
    const std::size_t lostBefore = lost.size();
    bool handedOver = false;
    bool duplicate = false;
    int refusal = 0;
    while (!m_Frames.empty()) {
        UdpFrame& first = *m_Frames.front();
        const std::uint8_t firstId = first.GetFrameNumber();
        // A complete frame carrying the id just handed over is a duplicate and is discarded.
        if (m_HasLast && firstId == m_LastId && first.IsComplete()) {
            m_Stats.Record(m_DuplicateFrames, 1);
            m_Frames.pop_front();
            duplicate = true;
            continue;
        }
        // Emit moves m_LastId to this frame, so one pass can release a run of consecutive complete
        // frames.
        if (first.IsComplete() && (!m_HasLast || firstId == static_cast<std::uint8_t>(m_LastId + 1))) {
            auto frame = std::move(m_Frames.front());
            m_Frames.pop_front();
            refusal = Emit(std::move(frame), completed, lost);
            // A CheckFrame refusal stops the pass. The refused frame is already in lost, and the
            // frames behind it wait for a later chunk.
            if (refusal != 0) {
                break;
            }
            handedOver = true;
            continue;
        }
        // For example, window 2, m_LastId 10 and newest frame 13 give 3 > 2. Before any handover,
        // the front frame is the reference.
        const bool overrun = Ahead(m_Frames.back()->GetFrameNumber(), Reference()) > m_Window;
        const bool stale = expired && (firstId == m_ExpireThrough || Newer(m_ExpireThrough, firstId));
        if (!overrun && !stale) {
            break;
        }
        // Ids missing before the front frame become placeholders first. The loop then revisits the
        // same frame, now the next one, which is handed over if complete and otherwise given up.
        if (m_HasLast && Newer(firstId, static_cast<std::uint8_t>(m_LastId + 1))) {
            FillGapBefore(firstId, lost);
            continue;
        }
        // A complete front frame ends the pass rather than being given up, and without expiry a
        // lone remaining frame is kept.
        if (first.IsComplete() || (!stale && m_Frames.size() == 1)) {
            break;
        }
        // Its unreceived chunks count as missed packets, and giving it up makes it the last id so
        // the frames after it can follow.
        m_Stats.Record(m_MissedPacket, first.GetRemainingChunks());
        m_HasLast = true;
        m_LastId = firstId;
        lost.push_back(std::move(m_Frames.front()));
        m_Frames.pop_front();
    }
    // Placeholders, given-up frames and frames CheckFrame refused all count as missed frames.
    if (lost.size() > lostBefore) {
        m_Stats.Record(m_MissedFrames, lost.size() - lostBefore);
    }
    // Return-code precedence is a refusal first, then any handover, then losses, then a duplicate.
    if (refusal != 0) {
        return refusal;
    }
    if (handedOver) {
        return 0;
    }
    if (!lost.empty()) {
        return kFramesLost;
    }
    return duplicate ? kDuplicateFrame : kNothingYet;
}

// Called from Flush under OnChunk's lock. The frame becomes the last id whether CheckFrame accepts
// it or not, so a refused frame does not hold back the frames after it.
int UdpPacketReceiver::Emit(std::unique_ptr<UdpFrame> frame, UdpFrameList& completed, UdpFrameList& lost) {
    std::lock_guard lock(m_Mutex);
    m_HasLast = true;
    m_LastId = frame->GetFrameNumber();
    ++m_FramesSinceSample;
    const auto now = m_Clock();
    // m_LastFpsSample starts at the clock's epoch, so the first Emit records a sample at once
    // unless the clock reads less than one period past it.
    if (now - m_LastFpsSample >= kFpsPeriod) {
        m_Stats.Record(m_AverageFps, static_cast<std::uint64_t>(m_FramesSinceSample));
        m_FramesSinceSample = 0;
        m_LastFpsSample = now;
    }
    const int code = CheckFrame(*frame);
    if (code == 0) {
        completed.push_back(std::move(frame));
    } else {
        lost.push_back(std::move(frame));
    }
    return code;
}

void UdpPacketReceiver::PrintStats() {
    std::lock_guard lock(m_Mutex);
    KLOG_INFO("{} stats:", GetName());
    m_Stats.Print();
}

std::pair<std::uint64_t, std::uint64_t> UdpPacketReceiver::GetPacketCounters() {
    std::lock_guard lock(m_Mutex);
    return {m_Stats.GetStat(m_PacketsReceived).GetCount(), m_Stats.GetStat(m_DroppedOldPackets).GetCount()};
}

StatsList UdpPacketReceiver::GetStats() {
    std::lock_guard lock(m_Mutex);
    // The copy is taken under the lock, so the caller can read it without holding the mutex.
    return m_Stats;
}

std::size_t UdpPacketReceiver::GetFramesInProgress() {
    std::lock_guard lock(m_Mutex);
    return m_Frames.size();
}
