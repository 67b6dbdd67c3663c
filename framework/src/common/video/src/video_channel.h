#pragma once

#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/cancelable_channel.h"
#include "network/pausable_io_channel.h"
#include "stats/stats_list.h"
#include "utils/async_queue.h"
#include "video/src/video_frame.h"
#include "video/src/video_frame_dumper.h"
#include "video/src/video_network_metrics.h"
#include "video/src/video_stream_interface.h"

enum VideoChannelNotification : std::int32_t {
    kVideoChannelUndefined = 0,
    kVideoChannelStarted = 1,
    kVideoChannelSocketReadError = 2,
    kVideoChannelQueueFull = 3,
    kVideoChannelFailedToConstructFrame = 4,
    kVideoChannelTcpConnectionFailed = 5,
    kVideoChannelTcpConnectSuccess = 6,
    kVideoChannelStopped = 7,
    kVideoChannelFatalError = 8,
};

using VideoFrameQueue = KestroUtils::async_queue<std::unique_ptr<VideoFrame>>;

// The receive side of one video stream, whatever its transport: it follows
// the stream's format, keeps the decoding queue short and fresh, asks the
// streamer for IDR frames, probes the latency once a second and counts what
// happens. A transport (TCP, TLS, UDP) combines with it into a complete
// channel and hands it complete frames.
//
// Engine thread: start, stop, the transport's callbacks, the timers and
// AskForIdrFrame. Any thread: AskForIdrFrameAsync, the statistics getters,
// PrintStats. The frame queue is drained by the decoding thread.
class VideoChannel : public PausableIOChannel, public CancelableChannel {
  public:
    using NotificationCallback = std::function<void(VideoChannelNotification)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::uint64_t kBaseQueueLimit = 8;
    // The queue grows with the frame rate, but never past this.
    static constexpr std::uint64_t kMaxQueueLimit = 64;
    static constexpr std::uint64_t kBaseIdrTimeoutMs = 200;
    // The oldest queued frame must be older than this for a full queue to be
    // judged stale.
    static constexpr std::int64_t kStaleQueueUs = 201000;
    static constexpr std::uint64_t kProbePeriodMs = 1000;

    static constexpr std::uint8_t kIdrRequestByte = 0x64;
    static constexpr std::uint8_t kProbe[3] = {0x50, 0x49, 0x01};

    VideoChannel(std::shared_ptr<VideoFrameQueue> queue, NotificationCallback callback,
                 std::shared_ptr<VideoStreamInterface> stream, std::uint8_t idrProtocol, std::uint8_t outputId);
    ~VideoChannel() override;

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnReceiveError(std::int32_t status) override;

    // A frame the transport completed and accepted. Takes it when it is
    // queued; otherwise `frame` stays with the caller, who destroys it.
    void OnCompleteFrameReceived(std::unique_ptr<VideoFrame>& frame);

    // Engine thread: asks for an IDR frame now (transports extend it).
    virtual void AskForIdrFrame();
    // Any thread: the same, on the engine thread.
    bool AskForIdrFrameAsync();
    bool IsIdrRequestPending();
    void CountIdrRequest();
    bool IsWaitingForIdr() const { return m_WaitingForIdr.load(); }

    void SendStreamProbe();
    void OnPingReply(std::chrono::steady_clock::time_point time);
    // Engine thread: three 64-bit values after 0x51 0x48 0x01.
    bool SendVrVsync(const std::uint8_t (&record)[24]);

    // Any thread: dumps the received stream into `path` from the next key
    // frame on (one is asked for). 0, or -1 when the dump cannot be opened.
    std::int32_t StartStreamDump(const std::string& path);
    bool StopStreamDump();

    virtual void PrintStats();
    std::int32_t GetStats(VideoNetworkMetrics::Video& out);
    virtual std::pair<std::int32_t, std::uint64_t> GetPacketCounters() = 0;
    virtual std::int32_t GetNetworkMetrics(VideoNetworkMetrics& out) = 0;

    std::uint64_t GetQueueLimit();
    std::uint16_t GetRequestCounter();
    std::uint64_t GetIdrTimeoutMs();
    std::uint8_t GetOutputId() const { return m_OutputId; }
    const std::shared_ptr<h264_stream_t>& GetH264State() const { return m_H264; }
    const std::shared_ptr<hevc_stream_t>& GetHevcState() const { return m_Hevc; }
    const std::shared_ptr<AV1::ObuParser>& GetAv1Parser() const { return m_Av1; }
    // Tests replace the steady clock.
    void SetClock(Clock clock) { m_Clock = std::move(clock); }

  protected:
    void Notify(VideoChannelNotification notification);
    std::chrono::steady_clock::time_point Now() const { return m_Clock ? m_Clock() : std::chrono::steady_clock::now(); }

  private:
    static void OnIdrAsync(uv_async_t* handle);
    static void OnProbeTimer(uv_timer_t* handle);
    void CloseHandles();
    std::int64_t NowUs() const;

    NotificationCallback m_Callback;
    std::uint8_t m_OutputId;
    std::shared_ptr<h264_stream_t> m_H264;
    std::shared_ptr<hevc_stream_t> m_Hevc;
    std::shared_ptr<AV1::ObuParser> m_Av1;
    std::uint64_t m_IdrTimeoutMs = kBaseIdrTimeoutMs;
    std::mutex m_HandleMutex;
    uv_async_t* m_IdrAsync = nullptr;
    std::uint8_t m_IdrProtocol;
    std::uint16_t m_RequestCounter = 0;
    std::shared_ptr<VideoFrameQueue> m_Queue;
    std::atomic<bool> m_WaitingForIdr{false};
    bool m_IdrTimerStarted = false;
    std::chrono::steady_clock::time_point m_IdrTimerStart{};

    StatsList m_Stats;
    std::uint8_t m_StatReceived;
    std::uint8_t m_StatQueueFull;
    std::uint8_t m_StatQueueFilling;
    std::uint8_t m_StatQueueSize;
    std::uint8_t m_StatIdrRequests;
    std::uint8_t m_StatIdrDuration;

    std::int32_t m_Codec = VideoFrame::kCodecH264;
    std::uint64_t m_Width = 0;
    std::uint64_t m_Height = 0;
    float m_FrameRate = 0.0f;
    std::shared_ptr<VideoStreamInterface> m_Stream;
    std::unique_ptr<VideoFrameDumper> m_Dumper;
    uv_timer_t* m_ProbeTimer = nullptr;
    std::chrono::steady_clock::time_point m_ProbeSent{};
    std::int64_t m_LatencyUs = 0;
    std::recursive_mutex m_Mutex;
    std::uint64_t m_QueueLimit = kBaseQueueLimit;
    std::atomic<State> m_State{State::Stopped};
    Clock m_Clock;
};
