#pragma once

#include <memory>
#include <string>

#include "audio/src/audio_frame.h"
#include "protocols/src/ktfp/tcp_frame.h"

// An audio frame received over KTFP (TCP or TLS). It owns at most one
// statistics record, handed to its sink when the frame is destroyed.
//
// Built and used on the audio-out engine thread.
class AudioTcpFrame : public AudioFrame, public TcpFrame {
  public:
    using Stats = AudioTcpFrameStats;
    using StatsBuilder = AudioStatsBuilder<AudioTcpFrameStats>;

    explicit AudioTcpFrame(const std::shared_ptr<StatsBuilder>& statsBuilder);
    ~AudioTcpFrame() override;

    // A KTFP I-frame, or a block without a frame type.
    bool IsKeyFrame() const override { return TcpFrame::IsIFrame() || TcpFrame::HasNoFrameType(); }
    std::string toString() const override { return TcpFrame::toString() + AudioFrame::ToString(); }
    StatsBase* GetFrameStats() override { return m_Stats.get(); }
    AudioFrameStats* GetAudioStats() override { return m_Stats.get(); }
    Stats* GetStats() { return m_Stats.get(); }

  private:
    std::unique_ptr<Stats> m_Stats;
};
