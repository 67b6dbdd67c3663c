/*
 * Runs the transport-independent half of a video receive channel on an event loop. start creates
 * an async handle and a repeating probe timer, then starts both base channels; stop undoes this
 * and resets the tracked format. The transport calls OnCompleteFrameReceived for each frame.
 * There, IDR frames update the format and queue limit, non-IDR frames are discarded while an IDR
 * is awaited, and frames meet a staleness check before they reach the decoding queue.
 * AskForIdrFrame sends the request with a doubling timeout, and several statistics are recorded
 * under the recursive m_Mutex.
 */
#include "video/src/video_channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "logger/logger.h"
#include "video/src/av1/obu_parser.h"
#include "protocols/src/kufp/kufp_log.h"

namespace {

void FreeAsync(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }
void FreeTimer(uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); }

// NaN never compares equal, so a NaN rate on either side always counts as a change of stream.
bool SameRate(float a, float b) { return !std::isnan(a) && !std::isnan(b) && a == b; }

}  // namespace

// Counters are differenced between two snapshots. Latency is a sample, not a total, so it comes
// from the newer one. Estimator values are differenced only for UDP metrics and otherwise stay
// default.
VideoNetworkMetrics SubtractNetworkMetrics(const VideoNetworkMetrics& newer, const VideoNetworkMetrics& older) {
    VideoNetworkMetrics out;
    out.kind = newer.kind;
    out.video.queueFull = newer.video.queueFull - older.video.queueFull;
    out.video.queueFilling = newer.video.queueFilling - older.video.queueFilling;
    out.video.queueSizeAverage = newer.video.queueSizeAverage - older.video.queueSizeAverage;
    out.video.idrRequests = newer.video.idrRequests - older.video.idrRequests;
    out.video.idrRequestDurationMs = newer.video.idrRequestDurationMs - older.video.idrRequestDurationMs;
    out.video.receivedFrames = newer.video.receivedFrames - older.video.receivedFrames;
    out.video.latencyUs = newer.video.latencyUs;
    if (newer.kind == VideoNetworkMetrics::kKindUdp) {
        for (std::size_t i = 0; i < out.estimator.size(); ++i) {
            out.estimator[i] = newer.estimator[i] - older.estimator[i];
        }
    }
    return out;
}

VideoChannel::VideoChannel(std::shared_ptr<VideoFrameQueue> queue, NotificationCallback callback,
                           std::shared_ptr<VideoStreamInterface> stream, std::uint8_t idrProtocol,
                           std::uint8_t outputId)
    : m_Callback(std::move(callback)),
      m_OutputId(outputId),
      m_H264(h264_new(), h264_free),
      m_Hevc(hevc_new(), hevc_free),
      m_Av1(std::make_shared<AV1::ObuParser>()),
      m_IdrProtocol(idrProtocol),
      m_Queue(std::move(queue)),
      m_Stats(0, "VideoChannel"),
      m_Stream(std::move(stream)) {
    // The returned ids are kept to record into, and later read, each statistic.
    m_StatReceived = m_Stats.AddStat("received video frames");
    m_StatQueueFull = m_Stats.AddStat("Queue full");
    m_StatQueueFilling = m_Stats.AddStat("Queue filling");
    m_StatQueueSize = m_Stats.AddStat("Queue size average");
    m_StatIdrRequests = m_Stats.AddStat("IDR unique request count");
    m_StatIdrDuration = m_Stats.AddStat("IDR request duration");
}

VideoChannel::~VideoChannel() = default;

std::int64_t VideoChannel::NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Now().time_since_epoch()).count();
}

void VideoChannel::Notify(VideoChannelNotification notification) {
    if (m_Callback) {
        m_Callback(notification);
    }
}

bool VideoChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    // Frames before the first key frame are discarded until one arrives.
    m_WaitingForIdr = true;
    {
        std::lock_guard lock(m_HandleMutex);
        // Guarded by m_HandleMutex because AskForIdrFrameAsync reads this pointer from any thread.
        m_IdrAsync = new uv_async_t{};
        const int rc = uv_async_init(loop, m_IdrAsync, &VideoChannel::OnIdrAsync);
        if (rc != 0) {
            KLOG_ERROR("({}) cancel: uv_async_init(m_UvCancelUvAsync) error: {} ({}) ", m_OutputId, rc,
                       uv_err_name(rc));
            delete m_IdrAsync;
            m_IdrAsync = nullptr;
        } else {
            m_IdrAsync->data = this;
        }
    }
    bool ok = m_IdrAsync != nullptr;
    if (ok) {
        m_ProbeTimer = new uv_timer_t{};
        int rc = uv_timer_init(loop, m_ProbeTimer);
        if (rc != 0) {
            KLOG_ERROR("uv_timer_init(m_UvStreamLookupTimer) error: {} ({})", rc, uv_err_name(rc));
            delete m_ProbeTimer;
            m_ProbeTimer = nullptr;
            ok = false;
        } else {
            m_ProbeTimer->data = this;
            rc = uv_timer_start(m_ProbeTimer, &VideoChannel::OnProbeTimer, kProbePeriodMs, kProbePeriodMs);
            if (rc != 0) {
                KLOG_ERROR("uv_timer_start(m_UvStreamLookupTimer) error: {} ({})", rc, uv_err_name(rc));
                ok = false;
            }
        }
    }
    if (ok) {
        ok = PausableIOChannel::start(loop) && CancelableChannel::start(loop);
    }
    if (!ok) {
        // stop closes whatever handles were created before the failure.
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool VideoChannel::stop() {
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("VideoChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("VideoChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    if (m_Stream) {
        m_Stream->OnStreamStopped();
    }
    const bool pausable = PausableIOChannel::stop();
    const bool cancelable = CancelableChannel::stop();
    // The handles are closed whatever the parts said: a stopped channel must
    // leave nothing open on its engine's loop.
    CloseHandles();
    // Resetting width and height to 0 makes the first IDR after a restart count as a new stream.
    if (m_Queue) {
        m_Queue->clear();
    }
    {
        std::lock_guard lock(m_Mutex);
        m_Codec = VideoFrame::kCodecH264;
        m_Width = 0;
        m_Height = 0;
    }
    // If either base channel failed to stop, the state stays Stopping.
    if (!pausable || !cancelable) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

// Clearing data first makes any callback still queued on the loop find nullptr and do nothing.
// libuv frees each handle in its close callback, and the nulled pointers make repeated calls skip.
void VideoChannel::CloseHandles() {
    {
        std::lock_guard lock(m_HandleMutex);
        if (m_IdrAsync != nullptr) {
            m_IdrAsync->data = nullptr;
            if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(m_IdrAsync))) {
                uv_close(reinterpret_cast<uv_handle_t*>(m_IdrAsync), FreeAsync);
            }
            m_IdrAsync = nullptr;
        }
    }
    if (m_ProbeTimer != nullptr) {
        if (uv_is_active(reinterpret_cast<uv_handle_t*>(m_ProbeTimer))) {
            const int rc = uv_timer_stop(m_ProbeTimer);
            if (rc != 0) {
                KLOG_ERROR("({}) uv_timer_stop(m_UvStreamLookupTimer) error: {} ({})", m_OutputId, rc,
                           uv_err_name(rc));
            }
        }
        m_ProbeTimer->data = nullptr;
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(m_ProbeTimer))) {
            uv_close(reinterpret_cast<uv_handle_t*>(m_ProbeTimer), FreeTimer);
        }
        m_ProbeTimer = nullptr;
    }
}

bool VideoChannel::isRunning() { return PausableIOChannel::isRunning() || CancelableChannel::isRunning(); }

Channel::State VideoChannel::getChannelState() {
    return m_State.load() | PausableIOChannel::getChannelState() | CancelableChannel::getChannelState();
}

void VideoChannel::onChannelStateChanged(State oldState, State newState) {
    KLOG_INFO("State changed from {} to {}", ToString(oldState), ToString(newState));
    // Starting and Stopping changes produce no notification.
    if (newState == State::Running) {
        Notify(kVideoChannelStarted);
    } else if (newState == State::Stopped) {
        Notify(kVideoChannelStopped);
    }
}

void VideoChannel::OnReceiveError(std::int32_t status) {
    KLOG_ERROR("({}) network error: {} -> {}:{}", m_OutputId, status, uv_err_name(status), uv_strerror(status));
    Notify(kVideoChannelSocketReadError);
}

void VideoChannel::OnCompleteFrameReceived(std::unique_ptr<VideoFrame>& frame) {
    if (!frame) {
        return;
    }
    // m_Mutex is recursive, so the AskForIdrFrame calls below can lock it again on this thread.
    std::lock_guard lock(m_Mutex);
    m_Stats.Record(m_StatReceived, 1);
    if (frame->IsIdr()) {
        const std::uint64_t width = frame->GetWidth();
        const std::uint64_t height = frame->GetHeight();
        const std::int32_t codec = frame->GetCodec();
        const float rate = frame->GetFrameRate();
        if (auto* stats = frame->GetVideoStats()) {
            stats->frameRate = rate;
            stats->iFrame = true;
        }
        // Only IDR frames carry the stream's format. The queue limit scales with rate/60: 120 fps
        // gives 16, 30 fps gives 4 which is clamped up to 8, 600 fps gives 80 which is capped at
        // 64, and NaN or 0 gives 8.
        if (width != m_Width || height != m_Height || codec != m_Codec || !SameRate(rate, m_FrameRate)) {
            KLOG_INFO("({}) new video stream {} {}x{}:{}@{}", m_OutputId, codec, width, height,
                      frame->GetAspectRatio(), rate);
            m_Width = width;
            m_Height = height;
            m_Codec = codec;
            m_FrameRate = rate;
            // A rate that is not a usable number keeps the base limit, and no
            // rate grows the queue past the cap.
            const double scaled = std::isfinite(rate) && rate > 0.0f
                                      ? std::trunc(static_cast<double>(rate) / 60.0 * kBaseQueueLimit)
                                      : 0.0;
            m_QueueLimit = std::clamp<std::uint64_t>(
                scaled >= static_cast<double>(kMaxQueueLimit) ? kMaxQueueLimit : static_cast<std::uint64_t>(scaled),
                kBaseQueueLimit, kMaxQueueLimit);
            KLOG_INFO("updating video queue size to {}", m_QueueLimit);
            if (m_Stream) {
                m_Stream->OnStreamFormatChanged(width, height, codec, rate);
            }
        }
    }
    if (m_WaitingForIdr) {
        if (!frame->IsIdr()) {
            KUFP_LOG_LIMITED(KLOG_WARN, "({}) waiting for idr but received P-frame {}, discard it", m_OutputId,
                             frame->GetFrameNumber());
            // Nobody asked yet (first frames after start, or the key frame
            // was lost before any request): ask, or the wait never ends.
            if (!m_IdrTimerStarted) {
                AskForIdrFrame();
            }
            return;
        }
        m_WaitingForIdr = false;
        // Each IDR received resets the doubling request timeout to its base.
        m_IdrTimeoutMs = kBaseIdrTimeoutMs;
        if (m_IdrTimerStarted) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Now() - m_IdrTimerStart).count();
            KLOG_INFO("({}) I-frame {} received after {} ms (req={})", m_OutputId, frame->GetFrameNumber(), elapsed,
                      m_RequestCounter);
            m_IdrTimerStarted = false;
            m_Stats.Record(m_StatIdrDuration, static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed));
            // The next request goes out with a new counter value.
            ++m_RequestCounter;
        }
    }
    // A paused channel still follows the format and IDR state but queues nothing.
    if (isPaused()) {
        return;
    }
    const std::int64_t now = NowUs();
    const std::size_t size = m_Queue->size();
    // A full queue rejects the frame only when its oldest frame is stale. If the queue was drained
    // in the meantime, oldest stays now and age is 0. For example, limit 8, size 8, oldest queued
    // 250 ms ago: 250000 ≥ 201000, so an IDR is requested and the frame stays with the caller.
    if (size >= m_QueueLimit) {
        std::int64_t oldest = now;
        m_Queue->peek_front([&](const std::unique_ptr<VideoFrame>& first) { oldest = first->GetQueueTime(); });
        const std::int64_t age = now - oldest;
        if (age >= kStaleQueueUs) {
            KLOG_WARN("({}) Video queue full ({} >= {} and {} > {} ms) at framerate {}", m_OutputId, size,
                      m_QueueLimit, age / 1000, kStaleQueueUs / 1000 - 1, m_FrameRate);
            m_Stats.Record(m_StatQueueFull, 1);
            AskForIdrFrame();
            Notify(kVideoChannelQueueFull);
            return;
        }
    }
    frame->SetQueueTime(now);
    if (size > 0) {
        m_Stats.Record(m_StatQueueFilling, 1);
    }
    // Records the size before this push, which feeds the queue-size average.
    m_Stats.Record(m_StatQueueSize, size);
    if (auto* stats = frame->GetVideoStats()) {
        stats->queued = StatsSteadyNowNs();
    }
    if (m_Dumper) {
        m_Dumper->write(*frame);
    }
    m_Queue->push(std::move(frame));
}

// The first request starts the timer. A repeat after m_IdrTimeoutMs has elapsed bumps the counter
// and doubles the timeout (200, 400, 800 ms). A repeat within the timeout resends with the same
// counter.
void VideoChannel::AskForIdrFrame() {
    std::lock_guard lock(m_Mutex);
    if (m_Dumper) {
        m_Dumper->SetWaitForKeyFrame(true);
    }
    KLOG_INFO("({}) asking for IDR (req={}), clearing the queue", m_OutputId, m_RequestCounter);
    m_WaitingForIdr = true;
    m_Stats.Record(m_StatIdrRequests, 1);
    if (m_IdrTimerStarted) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - m_IdrTimerStart).count();
        if (elapsed > static_cast<std::int64_t>(m_IdrTimeoutMs)) {
            KLOG_WARN("({}) we waited too long for an IDR, re asking. PLS GIVE ME A FRAME!!!", m_OutputId);
            ++m_RequestCounter;
            m_IdrTimeoutMs *= 2;
        }
    } else {
        m_IdrTimerStarted = true;
        m_IdrTimerStart = Now();
    }
    bool sent = false;
    if (m_IdrProtocol == 1) {
        const std::uint8_t request = kIdrRequestByte;
        sent = TrySend(&request, 1);
    } else if (m_IdrProtocol == 2) {
        // The counter goes low byte first: counter 0x0102 ends the message with 0x02, 0x01.
        const std::uint8_t request[6] = {0x69, 0x50, 0x00, 0x02, static_cast<std::uint8_t>(m_RequestCounter & 0xFF),
                                         static_cast<std::uint8_t>(m_RequestCounter >> 8)};
        sent = TrySend(request, sizeof(request));
    } else {
        // Any other protocol value updates the waiting state but sends nothing and leaves the
        // queue as it is.
        return;
    }
    if (sent) {
        // Queued frames are dropped only once the request is out; until the IDR arrives, new
        // non-IDR frames are discarded anyway.
        m_Queue->clear();
    } else {
        KLOG_ERROR("Failed to ask for an IDR");
    }
}

bool VideoChannel::AskForIdrFrameAsync() {
    // The lock is held through the send so CloseHandles cannot close the handle in between. libuv
    // may merge several sends into one OnIdrAsync call.
    std::lock_guard lock(m_HandleMutex);
    if (m_IdrAsync == nullptr) {
        KLOG_ERROR("({}) unable to notify askForIdr, handle was null", m_OutputId);
        return false;
    }
    if (!uv_is_active(reinterpret_cast<uv_handle_t*>(m_IdrAsync))) {
        KLOG_ERROR("({}) unable to notify askForIdr, handle was inactive", m_OutputId);
        return false;
    }
    const int rc = uv_async_send(m_IdrAsync);
    if (rc != 0) {
        KLOG_ERROR("({}) unable to notify askForIdr, got error: {} - {} - {}", m_OutputId, rc, uv_err_name(rc),
                   uv_strerror(rc));
        return false;
    }
    return true;
}

void VideoChannel::OnIdrAsync(uv_async_t* handle) {
    auto* self = static_cast<VideoChannel*>(handle->data);
    if (self != nullptr) {
        self->AskForIdrFrame();
    }
}

bool VideoChannel::IsIdrRequestPending() {
    std::lock_guard lock(m_Mutex);
    // True from the first request until the IDR arrives.
    return m_IdrTimerStarted;
}

void VideoChannel::CountIdrRequest() {
    std::lock_guard lock(m_Mutex);
    ++m_RequestCounter;
}

void VideoChannel::SendStreamProbe() {
    std::lock_guard lock(m_Mutex);
    // OnPingReply measures latency against the time of this most recent probe.
    m_ProbeSent = Now();
    TrySend(kProbe, sizeof(kProbe));
}

void VideoChannel::OnProbeTimer(uv_timer_t* handle) {
    auto* self = static_cast<VideoChannel*>(handle->data);
    if (self != nullptr) {
        self->SendStreamProbe();
    }
}

void VideoChannel::OnPingReply(std::chrono::steady_clock::time_point time) {
    std::lock_guard lock(m_Mutex);
    m_LatencyUs = std::chrono::duration_cast<std::chrono::microseconds>(time - m_ProbeSent).count();
}

bool VideoChannel::SendVrVsync(const std::uint8_t (&record)[24]) {
    // 3 header bytes followed by the 24-byte record make up 27 bytes.
    std::uint8_t message[27] = {0x51, 0x48, 0x01};
    std::memcpy(message + 3, record, sizeof(record));
    return TrySend(message, sizeof(message));
}

std::int32_t VideoChannel::StartStreamDump(const std::string& path) {
    {
        std::lock_guard lock(m_Mutex);
        m_Dumper = std::make_unique<VideoFrameDumper>(path, ".h2645");
        // If init fails, no dumper remains and later frames are not written.
        if (m_Dumper->init() < 0) {
            m_Dumper.reset();
            return -1;
        }
    }
    // The request goes through the async handle so it runs on the engine thread; its failure does
    // not change the result.
    AskForIdrFrameAsync();
    return 0;
}

bool VideoChannel::StopStreamDump() {
    std::lock_guard lock(m_Mutex);
    if (m_Dumper) {
        m_Dumper->close();
        m_Dumper.reset();
    }
    return true;
}

void VideoChannel::PrintStats() {
    std::lock_guard lock(m_Mutex);
    m_Stats.Print();
}

// Totals for counters, averages for queue size and IDR wait (truncated to whole ms); the result is
// always 0.
std::int32_t VideoChannel::GetStats(VideoNetworkMetrics::Video& out) {
    std::lock_guard lock(m_Mutex);
    out.queueFull = m_Stats.GetStat(m_StatQueueFull).GetTotal();
    out.queueFilling = m_Stats.GetStat(m_StatQueueFilling).GetTotal();
    out.queueSizeAverage = m_Stats.GetStat(m_StatQueueSize).GetAverage();
    out.idrRequests = m_Stats.GetStat(m_StatIdrRequests).GetTotal();
    out.idrRequestDurationMs = static_cast<std::uint64_t>(m_Stats.GetStat(m_StatIdrDuration).GetAverage());
    out.receivedFrames = m_Stats.GetStat(m_StatReceived).GetTotal();
    out.latencyUs = m_LatencyUs;
    return 0;
}

std::uint64_t VideoChannel::GetQueueLimit() {
    std::lock_guard lock(m_Mutex);
    return m_QueueLimit;
}

std::uint16_t VideoChannel::GetRequestCounter() {
    std::lock_guard lock(m_Mutex);
    return m_RequestCounter;
}

std::uint64_t VideoChannel::GetIdrTimeoutMs() {
    std::lock_guard lock(m_Mutex);
    return m_IdrTimeoutMs;
}
