/*
 * Each reassembled KUFP frame gets its own statistics record from the receiver's shared builder,
 * if one is set. The record is handed to ReleaseAudioStats when the frame is destroyed.
 * AudioPacketReceiver makes these frames through CreateFrame, passing the builder along.
 */
#include "audio/src/audio_udp_frame.h"

AudioUdpFrame::AudioUdpFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber, std::int16_t frameType,
                             const std::shared_ptr<StatsBuilder>& statsBuilder)
    : UdpFrame(frameId, maxChunkNumber, frameType) {
    if (statsBuilder) {
        m_Stats = statsBuilder->Build();
    }
}

AudioUdpFrame::~AudioUdpFrame() { ReleaseAudioStats(std::move(m_Stats)); }

AudioPacketReceiver::AudioPacketReceiver(std::shared_ptr<AudioUdpFrame::StatsBuilder> statsBuilder, Clock clock)
    : UdpPacketReceiver(kWindow, std::move(clock)), m_StatsBuilder(std::move(statsBuilder)) {}

std::unique_ptr<UdpFrame> AudioPacketReceiver::CreateFrame(std::uint8_t frameId, std::uint16_t maxChunkNumber,
                                                           std::int16_t frameType) {
    return std::make_unique<AudioUdpFrame>(frameId, maxChunkNumber, frameType, m_StatsBuilder);
}
