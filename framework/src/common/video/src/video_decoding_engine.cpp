/*
 * Runs one decoder on its own thread. decode() pops frames from the shared queue, holds frames
 * back until an IDR frame and an acceptable size arrive, passes the rest to the decoder and sends
 * failure codes through HandleError. HandleError turns each code into a listener call and a flag
 * that the loop reads: m_Stop ends the loop, and m_WaitingForIdr or m_WaitingForNewResolution make
 * it skip frames. The recursive mutex is shared by the decoding thread's fps update and
 * PrintStats. InitDecoder and start are called before the loop runs, and stop joins the thread.
 */
#include "video/src/video_decoding_engine.h"

#include <pthread.h>

#include "logger/logger.h"
#include "protocols/src/kufp/kufp_log.h"

VideoDecodingEngine::VideoDecodingEngine(std::shared_ptr<VideoFrameQueue> queue, std::shared_ptr<VideoDecoder> decoder,
                                         std::shared_ptr<VideoDecoderInterface> listener)
    : m_Queue(std::move(queue)),
      m_Decoder(std::move(decoder)),
      m_Listener(std::move(listener)),
      m_Stats(0, "video decoding engine") {
    m_StatFps = m_Stats.AddStat("fps");
}

// Joining here keeps the thread from outliving the members it reads; destroying a joinable
// std::thread would terminate the process.
VideoDecodingEngine::~VideoDecodingEngine() { stop(); }

std::int32_t VideoDecodingEngine::InitDecoder() {
    // A missing decoder goes through the same path as a failed Init: the listener hears
    // OnInitFailed and m_Stop is set.
    if (!m_Decoder) {
        HandleError(kVideoDecoderInitFailed);
        return kVideoDecoderInitFailed;
    }
    const std::int32_t rc = m_Decoder->Init();
    // Only negative results are failures; zero or a positive value is returned unchanged.
    if (rc < 0) {
        HandleError(rc);
    }
    return rc;
}

void VideoDecodingEngine::start() {
    // m_Thread stays set until stop resets it, so a loop that ended by itself still blocks a
    // second start.
    if (m_Thread) {
        KLOG_ERROR("Decoding already started");
        return;
    }
    // Both flags are cleared so a loop that stopped itself can run again and a stale drain request
    // is not acted on.
    m_Stop = false;
    m_DrainRequested = false;
    m_Thread = std::make_unique<std::thread>(&VideoDecodingEngine::decode, this);
    KLOG_INFO("Decoding started");
}

void VideoDecodingEngine::stop() {
    if (!m_Thread) {
        return;
    }
    // The loop checks m_Stop once per pass, and a pop waits at most kPopTimeoutMs, so the join
    // waits for at most one pop timeout plus one Decode call.
    m_Stop = true;
    if (m_Thread->joinable()) {
        m_Thread->join();
    }
    m_Thread.reset();
    // The listener is reset only after the join, so no notification from the loop can arrive after
    // the reset.
    if (m_Listener) {
        m_Listener->Reset();
    }
    KLOG_INFO("Decoding stopped");
}

void VideoDecodingEngine::PrintStats() {
    // The same mutex guards the fps update in decode(). It is recursive, so an owner already
    // holding GetLock() can still call this.
    std::lock_guard lock(m_Mutex);
    if (m_Decoder) {
        m_Decoder->PrintStats();
    }
    m_Stats.Print();
}

void VideoDecodingEngine::HandleError(std::int32_t code) {
    switch (code) {
        case kVideoDecoderInitFailed:
            KLOG_ERROR("Decoder init failure");
            if (m_Listener) {
                m_Listener->OnInitFailed();
            }
            m_Stop = true;
            break;
        case kVideoDecoderCodecNotSupported:
            KLOG_ERROR("Codec not supported");
            if (m_Listener) {
                m_Listener->OnCodecNotSupported(m_Codec);
            }
            // Only an IDR frame clears this wait, and that frame also refreshes m_Codec.
            m_WaitingForIdr = true;
            break;
        case kVideoDecoderResolutionNotSupported:
            KLOG_ERROR("Resolution not supported");
            if (m_Listener) {
                m_Listener->OnResolutionNotSupported(m_Width, m_Height);
            }
            // The loop clears this only when an IDR frame brings a different width or height.
            m_WaitingForNewResolution = true;
            break;
        case kVideoDecoderNoPictureSize:
            if (m_Listener) {
                m_Listener->OnRequireIFrame();
            }
            m_WaitingForIdr = true;
            break;
        case kVideoDecoderDecodeFailed:
            KUFP_LOG_LIMITED(KLOG_ERROR, "Failed to decode");
            if (m_Listener) {
                m_Listener->OnRequireIFrame();
            }
            m_WaitingForIdr = true;
            // The counter counts only Decode calls that were tried. Skipped frames do not count,
            // and a successful decode resets it. For example, a failure, skipped frames, and then
            // a failing IDR frame give a count of 2; the tenth failure in a row escalates.
            if (++m_ConsecutiveFailures >= kMaxConsecutiveFailures) {
                // The recursive call takes the fatal branch, so the listener hears OnFatalError
                // and the loop stops.
                HandleError(kVideoDecoderFatalError);
            }
            break;
        case kVideoDecoderFatalError:
            KLOG_ERROR("Fatal error");
            if (m_Listener) {
                m_Listener->OnFatalError();
            }
            m_Stop = true;
            break;
        default:
            break;
    }
}

void VideoDecodingEngine::decode() {
    pthread_setname_np(pthread_self(), "VideoDecoding");
    // Local to this run of the loop, so OnFirstFrameDecoded fires once per start.
    bool first = true;
    while (!m_Stop) {
        auto popped = m_Queue->pop(kPopTimeoutMs);
        if (!popped) {
            // exchange consumes the request even while waiting for an IDR frame, so in that case
            // the drain is dropped, not deferred. A drain happens only after a pop finds the queue
            // empty.
            if (m_DrainRequested.exchange(false) && !m_WaitingForIdr) {
                m_Decoder->Drain();
            }
            continue;
        }
        std::unique_ptr<VideoFrame> frame = std::move(*popped);
        if (!frame) {
            continue;
        }
        // Extensions are reported before the gating below, so frames that are later skipped still
        // deliver them.
        if (m_Listener && !frame->GetExtensions().empty()) {
            m_Listener->OnExtensionsReceived(frame->GetTimestamp(), frame->GetExtensions());
        }
        if (frame->IsIdr()) {
            m_Codec = frame->GetCodec();
            // m_Width and m_Height start at 0, so the first IDR frame with a real size clears the
            // initial resolution wait. An IDR frame that repeats an unsupported size keeps the
            // wait in place.
            if (frame->GetWidth() != m_Width || frame->GetHeight() != m_Height) {
                m_WaitingForNewResolution = false;
                m_Width = frame->GetWidth();
                m_Height = frame->GetHeight();
            }
            m_WaitingForIdr = false;
        }
        if (m_WaitingForIdr || m_WaitingForNewResolution) {
            const VideoFrameStats* stats = frame->GetVideoStats();
            // The frame id comes from the attached stats when present, otherwise from the frame's
            // own id.
            KUFP_LOG_LIMITED(KLOG_WARN, "Decoder is waiting for {}, skipping frame {}",
                             m_WaitingForIdr ? "iFrame" : "new resolution",
                             stats != nullptr ? static_cast<std::uint64_t>(stats->frameId) : frame->GetFrameId());
            continue;
        }
        // Decode takes the frame by reference, so the decoder may take ownership and leave it
        // empty.
        const std::int32_t rc = m_Decoder->Decode(frame);
        if (rc < 0) {
            HandleError(rc);
            continue;
        }
        m_ConsecutiveFailures = 0;
        {
            std::lock_guard lock(m_Mutex);
            ++m_DecodedThisSecond;
            const auto now = std::chrono::steady_clock::now();
            // m_LastFpsReport starts at the steady clock's epoch, so the first decoded frame
            // records 1 at once unless the clock's epoch is less than a second back. After that,
            // each report holds the frames decoded since the previous one, for example 30 over a
            // little more than a second.
            if (now - m_LastFpsReport > std::chrono::seconds(1)) {
                m_Stats.Record(m_StatFps, static_cast<std::uint64_t>(m_DecodedThisSecond));
                m_DecodedThisSecond = 0;
                m_LastFpsReport = now;
            }
        }
        if (first) {
            if (m_Listener) {
                m_Listener->OnFirstFrameDecoded();
            }
            first = false;
        }
    }
}
