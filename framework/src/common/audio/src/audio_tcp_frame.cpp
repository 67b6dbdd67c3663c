/*
 * Builds the frame's stats record from an optional builder and releases it on destruction.
 */
#include "audio/src/audio_tcp_frame.h"

AudioTcpFrame::AudioTcpFrame(const std::shared_ptr<StatsBuilder>& statsBuilder) {
    if (statsBuilder) {
        m_Stats = statsBuilder->Build();
    }
}

AudioTcpFrame::~AudioTcpFrame() { ReleaseAudioStats(std::move(m_Stats)); }
