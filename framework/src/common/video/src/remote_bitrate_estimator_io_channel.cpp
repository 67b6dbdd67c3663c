/*
 * Each KUFP data chunk passes through OnKufpChunkReceived under the recursive mutex. It is counted
 * in m_PacketStats, placed in a window of 8-bit wrapping frame ids from m_Oldest to m_Newest, and
 * marked in its frame's FrameRecord bitmap. RequestUpTo or RequestGapOfNewest then build
 * retransmission requests, which SendNumbers packs into packets and SendRequest rate-limits. The
 * same chunk updates a 250 ms window of bytes and delay variation, which SendFeedback reports.
 * Both packet buffers are reused for every send.
 */
#include "video/src/remote_bitrate_estimator_io_channel.h"

#include <algorithm>
#include <cstdlib>

#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"

namespace {

// Little-endian, low byte first, as PutU32 also writes.
void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// A request header is the 2 magic bytes, the version, the frame id and a u16 count, 6 bytes in
// all. Feedback is the 3 leading bytes plus three u32 fields, 3 + 12 = 15.
constexpr std::size_t kRequestHeader = 6;
constexpr std::size_t kFeedbackSize = 15;

}  // namespace

RemoteBitrateEstimatorIOChannel::RemoteBitrateEstimatorIOChannel(
    std::string name, std::string host, std::uint16_t port, std::set<std::int32_t> families,
    const ConnectConfig& config, std::vector<std::uint8_t> connectPayload, std::shared_ptr<CryptoCipher> cipher,
    std::shared_ptr<VideoPacketStats::Observer> observer)
    : KufpUdpIOChannel(std::move(name), std::move(host), port, std::move(families), config, std::move(connectPayload),
                       std::move(cipher)),
      m_PacketStats(std::move(observer)) {
    // The magic pair and version are written once here, and each later send fills only the bytes
    // after them.
    m_Request[0] = 0x72;
    m_Request[1] = 0x47;
    m_Request[2] = 1;
    m_Feedback[0] = 0x67;
    m_Feedback[1] = 0x45;
    m_Feedback[2] = 1;
}

std::int64_t RemoteBitrateEstimatorIOChannel::NowUs() const {
    if (m_Clock) {
        return m_Clock();
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RemoteBitrateEstimatorIOChannel::WaitForIFrame() {
    std::lock_guard lock(m_Mutex);
    m_WaitingForIFrame = true;
}

std::int32_t RemoteBitrateEstimatorIOChannel::GetEstimatorMetrics(std::array<std::uint64_t, 11>& out) {
    std::lock_guard lock(m_Mutex);
    out = m_PacketStats.EstimatorBlock();
    return 0;
}

void RemoteBitrateEstimatorIOChannel::PrintEstimatorStats() {
    std::lock_guard lock(m_Mutex);
    m_PacketStats.Print();
}

void RemoteBitrateEstimatorIOChannel::SetRoundTrip(std::int64_t roundTripUs) {
    std::lock_guard lock(m_Mutex);
    // Non-positive values fall back to the 30 ms default, so MayAsk never waits zero or a negative
    // time.
    m_RoundTripUs = roundTripUs > 0 ? roundTripUs : kDefaultRoundTripUs;
}

std::uint64_t RemoteBitrateEstimatorIOChannel::GetSuppressedRequests() {
    std::lock_guard lock(m_Mutex);
    return m_SuppressedRequests;
}

bool RemoteBitrateEstimatorIOChannel::InWindow(std::uint8_t id) const {
    // Uses the wrapping distance from the oldest id. With oldest 250 and newest 4 the span is 10,
    // so id 2 (distance 8) is inside and id 5 (distance 11) is not.
    return Distance(m_Oldest, id) <= Distance(m_Oldest, m_Newest);
}

void RemoteBitrateEstimatorIOChannel::ResetRecord(FrameRecord& record, std::uint16_t count) {
    // count is the highest chunk number, so the frame has count + 1 chunks, numbered 0..count.
    record.received.assign(static_cast<std::size_t>(count) + 1, false);
    record.remaining = static_cast<std::int32_t>(count) + 1;
}

bool RemoteBitrateEstimatorIOChannel::MayAsk(std::int64_t lastAsked, std::int64_t now) const {
    // 0 marks a chunk or frame never asked for. Otherwise a full round trip must pass before
    // asking again.
    return lastAsked == 0 || now - lastAsked >= m_RoundTripUs;
}

void RemoteBitrateEstimatorIOChannel::OnKufpChunkReceived(const UdpDataChunk& chunk) {
    if (!chunk.IsPingOrValid()) {
        KUFP_LOG_LIMITED(KLOG_ERROR, "Invalid chunk received");
        return;
    }
    std::lock_guard lock(m_Mutex);
    if (chunk.IsPing()) {
        return;
    }
    const std::uint8_t id = chunk.GetFrameId();
    const std::uint16_t number = chunk.GetChunkNumber();
    const std::uint16_t count = chunk.GetMaxChunkNumber();
    const bool iframe = chunk.GetFrameType() == 1;
    const std::uint32_t timestamp = chunk.GetTimestamp();
    const std::int64_t receive = chunk.GetReceiveTime();
    const auto size = static_cast<std::uint32_t>(chunk.GetSize());

    m_PacketStats.Record(VideoPacketStats::ReceivedPackets, 1);
    m_PacketStats.Record(VideoPacketStats::TotalDataSize, size);
    if (auto* observer = m_PacketStats.GetObserver()) {
        observer->OnPacket(static_cast<std::int64_t>(timestamp) - receive, size);
    }
    // The first data chunk seeds the window and the timing baselines.
    if (m_LastReceive == -1) {
        m_LastReceive = receive;
        m_Oldest = m_Newest = id;
        m_LastTimestamp = m_PreviousTimestamp = timestamp;
    }
    // This starts true, so every chunk is dropped until an I-frame arrives, and WaitForIFrame
    // re-arms it.
    if (m_WaitingForIFrame) {
        if (!iframe) {
            return;
        }
        m_WaitingForIFrame = false;
    }

    const std::uint8_t ahead = Distance(m_Newest, id);
    // A newer id up to 20 ahead moves m_Newest forward and erases any stale record under each
    // reused id. The oldest end is then trimmed to a span of 20, or to this frame alone for an
    // I-frame.
    if (ahead >= 1 && ahead <= kMaxFrameSpan) {
        while (m_Newest != id) {
            ++m_Newest;
            m_Frames.erase(m_Newest);
        }
        const std::uint8_t limit = iframe ? 0 : kMaxFrameSpan;
        while (Distance(m_Oldest, m_Newest) > limit) {
            m_Frames.erase(m_Oldest);
            ++m_Oldest;
        }
    } else if (Distance(id, m_Oldest) <= 19 || InWindow(id)) {
        // Inside the window, or a little behind it: leave the window alone.
    } else if (iframe) {
        // An I-frame far outside the window restarts the window at its id. Any other far chunk
        // fails InWindow below.
        m_LastReceive = receive;
        m_Oldest = m_Newest = id;
        m_LastTimestamp = m_PreviousTimestamp = timestamp;
        m_Frames.erase(id);
    }
    // Chunks up to 19 frames behind the window also stop here.
    if (!InWindow(id)) {
        return;
    }

    auto [it, created] = m_Frames.try_emplace(id);
    FrameRecord& record = it->second;
    if (created) {
        ResetRecord(record, count);
        m_PacketStats.Record(VideoPacketStats::RequiredPackets, static_cast<std::uint64_t>(count) + 1);
    } else if (record.received.size() != static_cast<std::size_t>(count) + 1) {
        // A record made by a whole-frame request has an empty bitmap, and a reused id may carry a
        // different chunk count. Both are resized here, and their request history is kept.
        ResetRecord(record, count);
    }
    // The bitmap is indexed by chunk number, so number must not exceed count. A duplicate returns
    // here and changes nothing further.
    if (record.received[number]) {
        return;
    }
    record.received[number] = true;
    if (--record.remaining == 0) {
        // The resent total adds each chunk's request count to every chunk for each whole-frame
        // request. Chunk asks of 2 and 1 plus one full request of a 10-chunk frame give 3 + 10 =
        // 13.
        std::uint64_t resent = 0;
        for (const auto& [chunkNumber, requests] : record.requests) {
            (void)chunkNumber;
            resent += requests;
        }
        if (!record.requests.empty()) {
            m_PacketStats.Record(VideoPacketStats::PartialFramesResend, 1);
            m_PacketStats.Record(VideoPacketStats::UniqueChunkResend, record.requests.size());
        }
        resent += static_cast<std::uint64_t>(record.fullRequests) * (static_cast<std::uint64_t>(count) + 1);
        m_PacketStats.Record(VideoPacketStats::ResentPackets, resent);
        if (auto* observer = m_PacketStats.GetObserver()) {
            observer->OnResent(resent);
        }
    }
    // A chunk that was asked for before is an answer to a request, and it sends no feedback below.
    const bool answer = record.requests.count(number) != 0;
    m_LastTimestamp = timestamp;

    // The last chunk of a frame triggers a scan of every frame from the oldest to this one. Other
    // chunks only check the newest frame's gaps.
    if (number == count) {
        RequestUpTo(id);
    } else {
        RequestGapOfNewest();
    }

    // Entries received more than 250 ms before this chunk leave the window, and their bytes and
    // variation leave the sums.
    while (!m_RateWindow.empty() && m_RateWindow.front().receiveTime + kRateWindowUs < receive) {
        const RateEntry& old = m_RateWindow.front();
        m_WindowBytes -= static_cast<std::uint32_t>(old.size);
        m_WindowDelayVariation -= old.delayVariation;
        --m_WindowCount;
        m_RateWindow.pop_front();
    }
    m_WindowBytes += size;
    m_PacketStats.Record(VideoPacketStats::IncomingByterate, m_WindowBytes);

    const std::int64_t timestampDelta = static_cast<std::int64_t>(timestamp) - m_PreviousTimestamp;
    std::int32_t variation = 0;
    if (std::llabs(timestampDelta) <= 10000000) {
        // The receive interval minus the timestamp interval is taken in unsigned 32-bit arithmetic
        // and read back as signed. A timestamp jump beyond 10,000,000 counts as 0 variation.
        variation = static_cast<std::int32_t>(static_cast<std::uint32_t>(receive - m_LastReceive) -
                                              static_cast<std::uint32_t>(timestampDelta));
    }
    m_WindowDelayVariation += variation;
    ++m_WindowCount;
    m_RateWindow.push_back({receive, variation, static_cast<std::int32_t>(size)});
    m_LastReceive = receive;
    m_PreviousTimestamp = timestamp;

    if (!answer) {
        SendFeedback();
    }

    const std::int64_t nowNs = NowUs() * 1000;
    // Delay is in milliseconds, taking both now and the timestamp as microseconds. While
    // m_PreviousDelay is 0 it is seeded, so the first jitter sample is 0.
    std::int64_t delay = (nowNs - static_cast<std::int64_t>(timestamp) * 1000) / 1000000;
    if (m_PreviousDelay == 0) {
        m_PreviousDelay = delay;
    }
    m_PacketStats.Record(VideoPacketStats::UniqueReceivedPackets, 1);
    m_PacketStats.Record(VideoPacketStats::TimestampDeltaVariance,
                         static_cast<std::uint64_t>(std::llabs(delay - m_PreviousDelay)));
    m_PreviousDelay = delay;
}

bool RemoteBitrateEstimatorIOChannel::SendRequest(std::size_t size) {
    const std::int64_t now = NowUs();
    // Requests are counted in one-second buckets, each starting at the first request after the
    // last bucket ended. Requests beyond 240 in a bucket are dropped and counted as suppressed.
    if (now - m_RequestSecondStart >= 1000000) {
        m_RequestSecondStart = now;
        m_RequestsThisSecond = 0;
    }
    if (m_RequestsThisSecond >= kMaxRequestsPerSecond) {
        ++m_SuppressedRequests;
        return false;
    }
    ++m_RequestsThisSecond;
    TrySend(m_Request.data(), size);
    return true;
}

void RemoteBitrateEstimatorIOChannel::SendNumbers(std::uint8_t frameId, const std::vector<std::uint16_t>& numbers) {
    std::size_t n = 0;
    // Writes the frame id and the number count into the header, then sends 6 + 2n bytes. 733
    // numbers fill 6 + 1466 = 1472 bytes, the packet size.
    auto flush = [&] {
        m_Request[3] = frameId;
        PutU16(m_Request.data() + 4, static_cast<std::uint16_t>(n));
        if (SendRequest(kRequestHeader + 2 * n)) {
            m_PacketStats.Record(VideoPacketStats::PacketRequest, n);
        }
        n = 0;
    };
    for (const std::uint16_t number : numbers) {
        if (n == kMaxNumbersPerRequest) {
            flush();
        }
        PutU16(m_Request.data() + kRequestHeader + 2 * n, number);
        ++n;
    }
    if (n > 0) {
        flush();
    }
}

void RemoteBitrateEstimatorIOChannel::RequestUpTo(std::uint8_t lastId) {
    if (!InWindow(lastId)) {
        return;
    }
    const std::int64_t now = NowUs();
    const int steps = Distance(m_Oldest, lastId) + 1;
    std::uint8_t id = m_Oldest;
    for (int step = 0; step < steps; ++step, ++id) {
        auto it = m_Frames.find(id);
        // With no record, or no bitmap, no chunk of the frame is known, so the whole frame is
        // requested with count 0. m_Frames[id] keeps its request times.
        if (it == m_Frames.end() || it->second.received.empty()) {
            FrameRecord& record = m_Frames[id];
            if (!MayAsk(record.lastFullRequest, now)) {
                continue;
            }
            m_Request[3] = id;
            PutU16(m_Request.data() + 4, 0);
            if (!SendRequest(kRequestHeader)) {
                continue;
            }
            record.lastFullRequest = now;
            // The first whole-frame request is not counted as a full resend, but fullRequests
            // still counts it toward the resent total.
            if (record.fullRequests++ > 0) {
                m_PacketStats.Record(VideoPacketStats::FullFramesResend, 1);
            }
            continue;
        }
        FrameRecord& record = it->second;
        std::vector<std::uint16_t> ask;
        std::uint64_t missing = 0;
        for (std::size_t i = 0; i < record.received.size(); ++i) {
            if (record.received[i]) {
                continue;
            }
            ++missing;
            const auto number = static_cast<std::uint16_t>(i);
            // Every missing chunk counts as missing, but only chunks past their round-trip wait
            // are asked for and added to requests.
            auto& last = record.lastAsked[number];
            if (MayAsk(last, now)) {
                last = now;
                ++record.requests[number];
                ask.push_back(number);
            }
        }
        m_PacketStats.Record(VideoPacketStats::TrueExpectedPackets, record.received.size());
        m_PacketStats.Record(VideoPacketStats::TrueMissingPackets, missing);
        SendNumbers(id, ask);
        // A complete oldest frame is dropped and the window advances, unless it is the only frame.
        // Consecutive complete frames at the front drop in turn.
        if (missing == 0 && id == m_Oldest && m_Oldest != m_Newest) {
            m_Frames.erase(it);
            ++m_Oldest;
        }
    }
}

void RemoteBitrateEstimatorIOChannel::RequestGapOfNewest() {
    auto it = m_Frames.find(m_Newest);
    if (it == m_Frames.end() || it->second.received.empty()) {
        return;
    }
    FrameRecord& record = it->second;
    std::size_t i = record.received.size();
    // Skips trailing missing chunks and then the last run of received ones, so only gaps before
    // that run are asked for. For received T F T T F F, i ends at 2 and only chunk 1 is asked.
    while (i > 0 && !record.received[i - 1]) {
        --i;
    }
    while (i > 0 && record.received[i - 1]) {
        --i;
    }
    const std::int64_t now = NowUs();
    std::vector<std::uint16_t> ask;
    // Starts at 1, so chunk 0 is never asked for here. Only lastAsked is updated, not requests.
    for (std::size_t number = 1; number < i; ++number) {
        if (record.received[number]) {
            continue;
        }
        auto& last = record.lastAsked[static_cast<std::uint16_t>(number)];
        if (MayAsk(last, now)) {
            last = now;
            ask.push_back(static_cast<std::uint16_t>(number));
        }
    }
    SendNumbers(m_Newest, ask);
}

void RemoteBitrateEstimatorIOChannel::SendFeedback() {
    // Sends at most one report per 50 ms of receive time.
    if (m_LastReceive - m_LastFeedback <= kFeedbackIntervalUs) {
        return;
    }
    const std::int32_t count = m_WindowCount < 2 ? 1 : m_WindowCount;
    // The window spans 250 ms, so times 4 gives bytes per second: 125,000 bytes in the window
    // report 500,000.
    PutU32(m_Feedback.data() + 3, m_WindowBytes * 4);
    PutU32(m_Feedback.data() + 7, static_cast<std::uint32_t>(m_WindowDelayVariation / count));
    PutU32(m_Feedback.data() + 11, m_LastTimestamp);
    TrySend(m_Feedback.data(), kFeedbackSize);
    m_LastFeedback = m_LastReceive;
}
