// The engine-side owner of the microphone for one streaming session: keeps
// the user's choice (enabled, follow the default device or a chosen one) in
// the settings, runs the audio-in channel (TCP or UDP) on its own
// "AudioInMngr" engine or sends over the session's QUIC connection, starts
// and stops capture through the device manager, and encodes what is
// captured.
//
// Threads: the public operations on the application's thread; device work on
// the engine thread (through the channel's callable part) or inline with
// QUIC; OnAudioReady and OnEncodedFrames on the capture thread. The handler,
// the recording callback and the work items hold the manager weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/src/audio_encoder.h"
#include "audio/src/audio_device_manager.h"
#include "audio/src/audio_in_buffer_encoder.h"
#include "audio/src/audio_in_channel.h"
#include "channel_manager/channel_manager.h"
#include "core/high_priority_engine.h"
#include "ctrlchanv2/channel_type.h"
#include "events/session_events.h"
#include "settings/setting_records.h"

class CryptoFactory;
class Settings;

namespace QOZ {

class AudioInManager : public ChannelManager, public std::enable_shared_from_this<AudioInManager> {
  public:
    struct Config {
        std::string host;
        std::uint16_t port = 0;
        bool encrypted = false;
        ChannelType transport = ChannelType::UDP;  // TCP, QUIC, anything else UDP
        bool useOpus = true;
    };
    using PostEvent = std::function<void(KestroAudioDeviceEvents)>;
    // Makes the encoder of one start; empty: Opus of complexity 8.
    using EncoderFactory = std::function<std::unique_ptr<AudioEncoder>()>;
    // Sends a "renderer" section metric of that name and version with
    // `values`; empty: no metric.
    using MetricSender = std::function<void(std::string_view name, std::uint32_t version, nlohmann::json values)>;

    static constexpr std::uint32_t kNoDevice = 4294967295u;

    // `settings` keeps "/audio/microphone" (nothing is kept without it).
    AudioInManager(Config config, std::weak_ptr<AudioDeviceManager> deviceManager, PostEvent postEvent,
                   std::weak_ptr<ChannelsObserver> observer, std::weak_ptr<Kestro::ChannelManager::Client> quicClient,
                   std::int32_t id, std::shared_ptr<CryptoFactory> cipherFactory, std::shared_ptr<Settings> settings,
                   EncoderFactory encoderFactory = {}, MetricSender sendMetric = {});
    ~AudioInManager() override;

    static bool EnableEncryption(ChannelType protocol, bool streamerSupportsTls);

    // 0; NETWORK_STATE_INVALID unless stopped; CALL_REJECTED without a
    // device manager, or for an encrypted UDP session without its "AudioIn"
    // cipher.
    std::int32_t Start() override;
    std::int32_t Resume() override;
    std::int32_t Pause() override;
    std::int32_t Stop() override;
    void OnChannelStarted() override;

    void EnableRecordingDevice(bool on);
    void SelectRecordingDevice(std::uint32_t deviceId, bool useDefault);
    void FollowDefaultRecordingDevice();
    void OnDeviceAdded(std::uint32_t id, const std::string& name);
    void OnDeviceRemoved(std::uint32_t id, const std::string& name);
    void OnDefaultRecordingDeviceChanged(std::uint32_t id, const std::string& name);
    void OnDeviceStateUpdated(std::uint32_t id, const std::string& name);

    // Capture thread.
    void OnAudioReady(const std::uint8_t* data, std::size_t bytes);
    void OnEncodedFrames(const std::vector<std::uint8_t>& frame);
    void OnFormatChanged(const RecorderAudioFormat& format);

    MicrophoneConfiguration GetMicrophoneConfiguration();
    const Config& GetConfig() const { return m_Config; }
    std::uint8_t GetProtocolVersion() const { return m_Version; }

  private:
    using Work = std::function<void(AudioInManager&, AudioDeviceManager&)>;

    bool StartRecording(AudioDeviceManager& devices, std::uint32_t deviceId, bool useDefault);
    bool StopRecording(AudioDeviceManager& devices);
    bool RecordLast(AudioDeviceManager& devices);
    void recordLastAsync();
    void Dispatch(const char* operation, const char* queueError, Work work);
    AudioDeviceManager::RecordingCallback MakeRecordingCallback();
    void SaveConfiguration();
    void SendMetric(const char* event);
    void Post(KestroAudioDeviceEvents event);
    std::shared_ptr<AudioInChannel> Channel();
    std::shared_ptr<AudioInBufferEncoder> BufferEncoder();
    bool IsQuic() const { return m_Config.transport == ChannelType::QUIC; }

    const Config m_Config;
    std::weak_ptr<AudioDeviceManager> m_DeviceManager;
    PostEvent m_PostEvent;
    std::shared_ptr<HighPriorityEngine> m_Engine;
    std::shared_ptr<CryptoFactory> m_CipherFactory;
    std::shared_ptr<Settings> m_Settings;
    EncoderFactory m_EncoderFactory;
    MetricSender m_SendMetric;
    std::uint8_t m_Version = 1;

    std::function<void(AudioInChannelNotification)> m_Handler;
    std::mutex m_ChannelMutex;  // the channel and the buffer encoder
    std::shared_ptr<AudioInChannel> m_Channel;
    std::shared_ptr<::Channel> m_EngineChannel;
    std::shared_ptr<AudioInBufferEncoder> m_BufferEncoder;

    std::mutex m_ConfigMutex;  // the microphone configuration and setup flag
    MicrophoneConfiguration m_Microphone;
    bool m_SetupDone = false;
};

}  // namespace QOZ
