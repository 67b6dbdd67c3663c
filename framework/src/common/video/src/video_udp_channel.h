#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocols/src/kufp/udp_packet_receiver.h"
#include "video/src/remote_bitrate_estimator_io_channel.h"
#include "video/src/video_channel.h"
#include "video/src/video_udp_frame.h"

class CryptoFactory;

// The KUFP reassembler of a video stream: builds VideoUdpFrames and, while it
// waits for a key frame, refuses every other complete frame (-1001).
// Engine thread of its channel.
class VideoPacketReceiver : public UdpPacketReceiver {
  public:
    static constexpr int kRejectedWaitingForKeyFrame = -1001;
    static constexpr std::uint8_t kWindow = 5;

    VideoPacketReceiver(std::shared_ptr<VideoStatsBuilder> statsBuilder, std::shared_ptr<h264_stream_t> h264,
                        std::shared_ptr<hevc_stream_t> hevc, std::shared_ptr<AV1::ObuParser> av1);

    void Reset() override;
    void WaitForKeyFrame() { m_WaitForKeyFrame = true; }
    bool IsWaitingForKeyFrame() const { return m_WaitForKeyFrame; }

  protected:
    std::unique_ptr<UdpFrame> CreateFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber,
                                          std::int16_t frameType) override;
    int CheckFrame(UdpFrame& frame) override;
    std::string GetName() const override { return "Video"; }

  private:
    std::atomic<bool> m_WaitForKeyFrame{true};
    std::shared_ptr<VideoStatsBuilder> m_StatsBuilder;
    std::shared_ptr<h264_stream_t> m_H264;
    std::shared_ptr<hevc_stream_t> m_Hevc;
    std::shared_ptr<AV1::ObuParser> m_Av1;
};

// A video stream in KUFP chunks over UDP, plain or sealed. A chunk that does
// not decrypt never reaches a frame (it may be a forgery); when nothing but
// undecryptable chunks arrives for kUndecryptableWindow the key is wrong and
// the owner hears kVideoChannelFatalError, once.
//
// Engine thread (see VideoChannel).
class VideoUdpChannel : public RemoteBitrateEstimatorIOChannel, public VideoChannel {
  public:
    static constexpr std::chrono::milliseconds kUndecryptableWindow{2000};

    // `cipherFactory` is used only when given (an encrypted stream).
    VideoUdpChannel(std::string host, std::uint16_t port, std::uint8_t outputId, std::uint8_t idrProtocol,
                    std::shared_ptr<VideoFrameQueue> queue, std::vector<std::uint8_t> connectPayload,
                    const std::shared_ptr<CryptoFactory>& cipherFactory, NotificationCallback callback,
                    std::shared_ptr<VideoStreamInterface> stream, std::shared_ptr<VideoStatsBuilder> statsBuilder,
                    std::shared_ptr<VideoPacketStats::Observer> quality, std::set<std::int32_t> families);

    bool start(uv_loop_s* loop) override;
    bool stop() override;
    bool isRunning() override;
    State getChannelState() override;
    void onChannelStateChanged(State oldState, State newState) override;
    void OnReceiveError(std::int32_t status) override { VideoChannel::OnReceiveError(status); }
    void OnDataReceived(std::uint8_t* data, std::size_t size) override;

    void AskForIdrFrame() override;
    void PrintStats() override;
    std::pair<std::int32_t, std::uint64_t> GetPacketCounters() override;
    std::int32_t GetNetworkMetrics(VideoNetworkMetrics& out) override;
    VideoPacketReceiver& GetVideoReceiver() { return m_Receiver; }

  protected:
    UdpPacketReceiver& GetPacketReceiver() override { return m_Receiver; }
    void OnKufpChunkReceived(const UdpDataChunk& chunk) override;
    void OnPingReceived(std::chrono::steady_clock::time_point sent) override;
    void OnErrorReconstructingFrame(int code, UdpFrameList& frames) override;
    void OnFrameReceived(UdpFrameList& completed, UdpFrameList& lost) override;

  private:
    void RequestIdrWithLost(UdpFrameList& lost);
    void Deliver(std::unique_ptr<UdpFrame> frame);
    void WatchDecryption();

    std::atomic<State> m_OwnState{State::Stopped};
    VideoPacketReceiver m_Receiver;
    // Undecryptable-chunk watch: the count at the last good chunk, and when
    // the run of bad ones began.
    std::uint64_t m_UndecryptableSeen = 0;
    bool m_BadRun = false;
    std::chrono::steady_clock::time_point m_BadRunStart{};
    bool m_FatalReported = false;
};
