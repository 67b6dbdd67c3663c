// The connection's stream metrics: the configuration in force when it
// changes, the channel statistics, and every three minutes the main video
// channel's network counters since the previous report.
#include <chrono>

#include "client/client.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Wall-clock microseconds since the epoch. Being system time, it can move backwards if the clock
// is changed.
std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Counters that went back come from a channel that started again.
bool WentBack(const ::VideoNetworkMetrics& now, const ::VideoNetworkMetrics& before) {
    // Returns true if any of the three video counters, or any estimator entry, is smaller than in
    // the previous reading. One decrease is enough.
    if (now.video.receivedFrames < before.video.receivedFrames || now.video.queueFull < before.video.queueFull ||
        now.video.idrRequests < before.video.idrRequests) {
        return true;
    }
    for (std::size_t i = 0; i < now.estimator.size(); ++i) {
        if (now.estimator[i] < before.estimator[i]) {
            return true;
        }
    }
    return false;
}

// Copies a reading into the reported record. Estimator entries 0 to 10 map by position onto the
// named fields, so reordering them changes what each field reports.
VideoNetworkMetrics ToRecord(const ::VideoNetworkMetrics& m) {
    VideoNetworkMetrics r;
    r.channelType = m.kind;
    r.queueFull = m.video.queueFull;
    r.queueFilling = m.video.queueFilling;
    r.queueSizeAvg = m.video.queueSizeAverage;
    r.idrRequest = m.video.idrRequests;
    r.receivedFrames = m.video.receivedFrames;
    const auto& e = m.estimator;
    r.receivedPackets = e[0];
    r.timestampDeltaCount = e[1];
    r.requiredPackets = e[2];
    r.resentPackets = e[3];
    r.fullFrameResend = e[4];
    r.partialFrameResend = e[5];
    r.uniqueChunkResend = e[6];
    r.timestampDeltaSum = e[7];
    r.unused3 = e[8];
    r.detectedMissingPackets = e[9];
    r.expectedPackets = e[10];
    return r;
}

}  // namespace

void Client::MakeMetricSink() {
    // The collection start is reset even when no sink is made. Every later report uses it as its
    // start time.
    m_CollectStartUs = NowUs();
    auto send = GetSendMetricsFunction();
    if (!send) {
        // Without a send function the sink is dropped. Later metric calls then log the missing
        // sink instead of sending.
        m_MetricSink.reset();
        return;
    }
    m_MetricSink = std::make_shared<StreamingMetricSink>(
        [send](nlohmann::json&& document) { return send(document); }, m_Config.sessionId, m_Config.outputId,
        m_ConnectionId, m_Config.vmUuid, m_Config.vmSessionId);
}

std::int32_t Client::VmProxyVideoMetricsTimerStart() {
    // Without a session id the timer is refused with CALL_REJECTED.
    if (m_Config.sessionId.empty()) {
        KLOG_ERROR("Client {}: No session ID, skip VideoMetrics send", m_Id);
        return CALL_REJECTED;
    }
    // A second start while a timer is running, or with no event loop, returns 0 without adding a
    // timer.
    if (m_VideoMetricsTimer != -1 || !m_Deps.eventLoop) {
        return 0;
    }
    // The timer holds the client only weakly, so it does not keep it alive. Its first tick after
    // the client is gone returns Stop and the timer ends.
    std::weak_ptr<Client> weak = weak_from_this();
    m_VideoMetricsTimer = m_Deps.eventLoop->SetTimer(
        [weak] {
            auto self = weak.lock();
            if (!self) {
                return TimerRet::Stop;
            }
            self->OnVmProxyMetricsTimerCb();
            return TimerRet::Continue;
        },
        kVideoMetricsPeriodMs, true);
    return 0;
}

std::int32_t Client::OnVmProxyMetricsTimerCb() {
    // A tick without a sink logs and returns 0, so the repeating timer keeps running.
    if (!m_MetricSink) {
        KLOG_ERROR("Client{}: No PacketMetric Sink", m_Id);
        return 0;
    }
    const auto now = NowUs();
    auto manager = GetStreamManager(StreamType::VIDEO, m_Config.outputId);
    // A video manager without the video control interface is skipped for this tick.
    auto* video = manager ? dynamic_cast<VideoStreamControl*>(manager.get()) : nullptr;
    if (video) {
        ::VideoNetworkMetrics reading;
        if (const auto result = video->GetNetworkMetrics(reading); result < 0) {
            KLOG_ERROR("Client{}: Unable to get VideoChan metrics: {}({})", m_Id, result, KestroErrorToStr(result));
        } else {
            // A replaced manager, or counters that went back, start the
            // differences again: unsigned subtraction would wrap.
            const bool sameSource = !m_PreviousVideoSource.owner_before(manager) &&
                                    !manager.owner_before(m_PreviousVideoSource) && !m_PreviousVideoSource.expired();
            if (!sameSource || WentBack(reading, m_PreviousVideoMetrics)) {
                m_PreviousVideoMetrics = {};
            }
            const auto change = SubtractNetworkMetrics(reading, m_PreviousVideoMetrics);
            // The raw reading, not the difference, becomes the next baseline.
            m_PreviousVideoMetrics = reading;
            m_PreviousVideoSource = manager;
            // Every report covers the span from the sink's creation to now, together with the
            // change since the previous tick.
            if (const auto sent = m_MetricSink->Record(ToRecord(change), m_CollectStartUs, now); sent < 0) {
                KLOG_ERROR("Client{}: Fail to send metrics to VmProxy: {}({})", m_Id, sent, KestroErrorToStr(sent));
            }
        }
    }
    // The dynamic-quality, pipeline and sound figures come with their
    // managers' own metric operations.
    return 0;
}

std::int32_t Client::SendConfigMetrics(const std::string& reason) {
    // Returns -1 when there is no sink, and otherwise the sink's own result, negative on failure.
    if (!m_MetricSink) {
        KLOG_ERROR("Client{}: No PacketMetric Sink", m_Id);
        return -1;
    }
    StreamingClientConfig config;
    config.role = m_Config.role;
    config.codec = static_cast<std::int32_t>(m_VideoCodec);
    config.bitrate = m_OutputBitrates[m_Config.outputId];
    config.controlRate = m_Framerate;
    const auto screen = GetCurrentScreenConfiguration(m_Config.outputId);
    // The rate is truncated, not rounded. Example: 1920 by 1080 at 59.94 gives "1920x1080@59".
    config.resolution = std::to_string(screen.width) + "x" + std::to_string(screen.height) + "@" +
                        std::to_string(static_cast<int>(screen.rate));
    config.videoChannel = static_cast<std::int32_t>(m_StreamingConfig.video);
    config.audioInChannel = static_cast<std::int32_t>(m_StreamingConfig.audioIn);
    config.audioOutChannel = static_cast<std::int32_t>(m_StreamingConfig.audioOut);
    config.inputChannel = static_cast<std::int32_t>(m_StreamingConfig.input);
    config.cursorChannel = static_cast<std::int32_t>(m_StreamingConfig.cursor);
    config.controllerChannel = static_cast<std::int32_t>(m_StreamingConfig.gamepad);
    config.clipboardChannel = static_cast<std::int32_t>(m_StreamingConfig.clipboard);
    const auto result = m_MetricSink->RecordClientConfig(reason, config);
    if (result < 0) {
        KLOG_ERROR("Client{}: Fail to send user metrics to VmProxy: {}({})", m_Id, result, KestroErrorToStr(result));
    }
    return result;
}

void Client::OnVmProxyMetricCmdUnsupported() {
    // After this, periodic video metrics stop and the sink is gone, so config and channel
    // statistics are no longer recorded either.
    KLOG_INFO("Client {} : VmProxy metric cmd unsupported", m_Id);
    CancelTimer(m_VideoMetricsTimer);
    m_VideoMetricsEnabled = false;
    m_MetricSink.reset();
}

void Client::OnChannelStats(std::shared_ptr<const ChannelStatsReport> report) {
    // A null report is logged and ignored. Without a sink, valid statistics are dropped silently.
    if (!report) {
        KLOG_ERROR("Client {} : got invalid stats", m_Id);
        return;
    }
    if (m_MetricSink) {
        m_MetricSink->RecordChannelStats(*report);
    }
}

}  // namespace QOZ
