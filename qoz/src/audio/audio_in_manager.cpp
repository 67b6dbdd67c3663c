/*
 * Captures microphone audio for one session stream and sends it to the remote side. Start builds
 * an AudioInBufferEncoder (Opus or passthrough) and, for TCP or UDP, an AudioInChannel that runs
 * on the manager's own high-priority engine; over QUIC there is no channel, and frames and format
 * changes go out as client messages. Recording callbacks from the AudioDeviceManager feed the
 * encoder, and the encoder calls back into OnEncodedFrames and OnFormatChanged. Device work is
 * queued through Dispatch onto the channel, or runs inline under QUIC. The microphone
 * configuration is shared under m_ConfigMutex and written to Settings after each change.
 */
#include "audio/audio_in_manager.h"

#include <sys/socket.h>

#include "audio/src/audio_in_transport_channels.h"
#include "audio/src/opus_audio_encoder.h"
#include "audio/src/passthrough_audio_encoder.h"
#include "crypto/crypto_factory.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "network_protocol/quic_channel_manager/client.h"
#include "settings/settings.h"
#include "streaming_capabilities/enable_encryption.h"
#include "utils/defines.h"

namespace QOZ {

namespace {
// The name asked of the cipher factory when an encrypted UDP stream needs a cipher.
constexpr const char* kAudioInCipherName = "AudioIn";
// Used only for the default Opus encoder, when no EncoderFactory is injected.
constexpr std::uint8_t kOpusComplexity = 8;
}  // namespace

AudioInManager::AudioInManager(Config config, std::weak_ptr<AudioDeviceManager> deviceManager, PostEvent postEvent,
                               std::weak_ptr<ChannelsObserver> observer,
                               std::weak_ptr<Kestro::ChannelManager::Client> quicClient, std::int32_t id,
                               std::shared_ptr<CryptoFactory> cipherFactory, std::shared_ptr<Settings> settings,
                               EncoderFactory encoderFactory, MetricSender sendMetric)
    : ChannelManager(StreamType::MICRO, std::move(observer), std::move(quicClient), id),
      m_Config(std::move(config)),
      m_DeviceManager(std::move(deviceManager)),
      m_PostEvent(std::move(postEvent)),
      m_Engine(std::make_shared<HighPriorityEngine>("AudioInMngr")),
      m_CipherFactory(std::move(cipherFactory)),
      m_Settings(std::move(settings)),
      m_EncoderFactory(std::move(encoderFactory)),
      m_SendMetric(std::move(sendMetric)) {
    // Without settings the default configuration stays in effect and SaveConfiguration writes
    // nothing.
    if (m_Settings) {
        const MicrophoneConfiguration saved = m_Settings->getMicrophoneConfiguration();
        m_Microphone.enabled = saved.enabled;
        m_Microphone.followDefault = saved.followDefault;
        // The last device is not restored: ids may differ from run to run.
    }
    KLOG_INFO("{}: {}", "AudioInManager", m_Microphone.toString());
}

AudioInManager::~AudioInManager() {
    // Saved before Stop, so the configuration is written even when Stop throws.
    SaveConfiguration();
    try {
        Stop();
    } catch (const std::exception& e) {
        KLOG_ERROR("Exception when stopping audioin manager{}", e.what());
    }
    // The channel is detached here too, because Stop can return early. Remove runs after the lock
    // is released, so the engine call never happens under m_ChannelMutex.
    std::shared_ptr<::Channel> channel;
    {
        std::lock_guard lock(m_ChannelMutex);
        channel = std::move(m_EngineChannel);
        m_Channel.reset();
    }
    if (channel) {
        m_Engine->Remove(channel);
    }
    m_Engine->stop();
}

bool AudioInManager::EnableEncryption(ChannelType protocol, bool streamerSupportsTls) {
    // Whether to encrypt depends on the AudioIn stream's encryptable and accepted channel lists,
    // the transport, and the streamer's TLS support.
    const StreamChannelCapabilities lists = ChannelCapabilitiesOf(CapabilityStream::AudioIn);
    return ::EnableEncryption(CapabilityStream::AudioIn, lists.encryptable, lists.accepted, protocol,
                              streamerSupportsTls);
}

void AudioInManager::Post(KestroAudioDeviceEvents event) {
    // With no PostEvent set, events are dropped.
    if (m_PostEvent) {
        m_PostEvent(std::move(event));
    }
}

MicrophoneConfiguration AudioInManager::GetMicrophoneConfiguration() {
    std::lock_guard lock(m_ConfigMutex);
    return m_Microphone;
}

void AudioInManager::SaveConfiguration() {
    // The copy is taken under the lock and the settings are written outside it.
    MicrophoneConfiguration copy;
    {
        std::lock_guard lock(m_ConfigMutex);
        copy = m_Microphone;
    }
    if (m_Settings) {
        m_Settings->setMicrophoneConfiguration(copy);
    }
}

void AudioInManager::SendMetric(const char* event) {
    if (m_SendMetric) {
        // Every metric here is an "event", version 1, tagged with type "microphone".
        m_SendMetric("event", 1, nlohmann::json{{"type", "microphone"}, {"event", event}});
    }
}

std::shared_ptr<AudioInChannel> AudioInManager::Channel() {
    std::lock_guard lock(m_ChannelMutex);
    return m_Channel;
}

std::shared_ptr<AudioInBufferEncoder> AudioInManager::BufferEncoder() {
    std::lock_guard lock(m_ChannelMutex);
    return m_BufferEncoder;
}

std::int32_t AudioInManager::Start() {
    // Only a stopped manager can start; any other state gives NETWORK_STATE_INVALID.
    if (!IsState(NetworkState::Stopped, false, "")) {
        return NETWORK_STATE_INVALID;
    }
    if (!m_DeviceManager.lock()) {
        return CALL_REJECTED;
    }
    // The transport is TCP when configured so, UDP when it is neither TCP nor QUIC, and otherwise
    // QUIC. QUIC builds no channel at all.
    const bool tcp = m_Config.transport == ChannelType::TCP;
    const bool udp = !tcp && !IsQuic();
    // An encrypted session never sends the microphone in the clear.
    if (udp && m_Config.encrypted && (!m_CipherFactory || !m_CipherFactory->NewCipher(kAudioInCipherName))) {
        KLOG_ERROR("({}) audio in: the session is encrypted but no {} cipher is available, not starting", GetId(),
                   kAudioInCipherName);
        return CALL_REJECTED;
    }
    Notify(NetworkState::Starting);

    std::weak_ptr<AudioInManager> weak = weak_from_this();
    const std::int32_t id = GetId();
    // Turns channel notifications into posted events. The weak capture means a call after the
    // manager is gone only reports an invalid pointer.
    m_Handler = [weak, id](AudioInChannelNotification notification) {
        auto self = weak.lock();
        if (!self) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        self->Post(KestroAudioInNotifyEvent{id, notification, 0});
    };
    // The version is 2 exactly when the session is encrypted and a cipher factory exists, whatever
    // the transport, and 1 otherwise.
    m_Version = (m_Config.encrypted && m_CipherFactory) ? 2 : 1;

    std::unique_ptr<AudioEncoder> encoder;
    if (m_Config.useOpus) {
        // An injected factory replaces the default Opus encoder. It is consulted only when useOpus
        // is set.
        encoder = m_EncoderFactory ? m_EncoderFactory() : std::make_unique<OpusAudioEncoder>(kOpusComplexity);
    } else {
        encoder = std::make_unique<PassthroughAudioEncoder>();
    }
    // Encoded frames and format changes flow back through weak references, so the encoder never
    // keeps the manager alive.
    auto bufferEncoder = std::make_shared<AudioInBufferEncoder>(
        std::move(encoder),
        [weak](const std::vector<std::uint8_t>& frame) {
            if (auto self = weak.lock()) {
                self->OnEncodedFrames(frame);
            }
        },
        [weak](const RecorderAudioFormat& format) {
            if (auto self = weak.lock()) {
                self->OnFormatChanged(format);
            }
        });

    // Both stay null under QUIC. Dispatch and OnEncodedFrames rely on a null channel meaning there
    // is no engine queue.
    std::shared_ptr<AudioInChannel> channel;
    std::shared_ptr<::Channel> engineChannel;
    if (tcp) {
        KLOG_INFO("using TCP");
        if (m_Config.encrypted) {
            KLOG_WARN("({}) audio in: the microphone goes over TCP without encryption", id);
        }
        auto c = std::make_shared<AudioInTcpChannel>(m_Config.host, m_Config.port, m_Version, m_Handler);
        channel = c;
        engineChannel = c;
    } else if (udp) {
        KLOG_INFO("using UDP");
        auto c = std::make_shared<AudioInUdpChannel>(m_Config.host, m_Config.port, m_Version,
                                                     m_Config.encrypted ? m_CipherFactory : nullptr, m_Handler,
                                                     std::set<std::int32_t>{AF_INET, AF_INET6});
        channel = c;
        engineChannel = c;
    }
    {
        // The encoder and the channels are published together, so readers through Channel and
        // BufferEncoder never see half a setup.
        std::lock_guard lock(m_ChannelMutex);
        m_BufferEncoder = std::move(bufferEncoder);
        m_Channel = channel;
        m_EngineChannel = engineChannel;
    }
    // QUIC has no engine channel to report the start, so the handler is fired directly with the
    // started notification.
    if (IsQuic()) {
        m_Handler(kAudioInChannelStarted);
    } else {
        m_Engine->start();
        m_Engine->Add(engineChannel);
    }
    // When the saved setting is disabled, listeners are told at startup that the microphone is
    // off.
    if (!GetMicrophoneConfiguration().enabled) {
        KLOG_INFO("MICROPHONE {}", "requester=renderer, action=disable microphone (startup)");
        Post(KestroAudioDevicesEnableRecordingChangedEvent{false, {}});
    }
    return 0;
}

std::int32_t AudioInManager::Resume() { return NOT_IMPLEMENTED; }
std::int32_t AudioInManager::Pause() { return NOT_IMPLEMENTED; }

std::int32_t AudioInManager::Stop() {
    // Gives CHANNEL_INVALID when, under QUIC or with no channel, the QUIC client can no longer be
    // locked.
    if ((IsQuic() || !Channel()) && !LockQuicClient()) {
        return CHANNEL_INVALID;
    }
    // A second Stop gives NETWORK_STATE_INVALID.
    if (IsStoppingOrStopped()) {
        return NETWORK_STATE_INVALID;
    }
    if (auto devices = m_DeviceManager.lock()) {
        StopRecording(*devices);
    }
    {
        std::lock_guard lock(m_ConfigMutex);
        // Cleared so that, after a later restart, a device arrival can retry the initial setup.
        m_SetupDone = false;
    }
    Notify(NetworkState::Stopping);
    if (IsQuic()) {
        if (m_Handler) {
            m_Handler(kAudioInChannelStopped);
        }
    } else {
        std::shared_ptr<::Channel> channel;
        {
            std::lock_guard lock(m_ChannelMutex);
            channel = std::move(m_EngineChannel);
            m_Channel.reset();
        }
        if (channel) {
            m_Engine->Remove(channel);
        }
        m_Engine->stop();
    }
    return 0;
}

void AudioInManager::OnChannelStarted() {
    // The base updates the state first; the setup below runs only once the state is Started.
    ChannelManager::OnChannelStarted();
    if (!IsState(NetworkState::Started, false, "")) {
        return;
    }
    const MicrophoneConfiguration config = GetMicrophoneConfiguration();
    if (!config.enabled) {
        return;
    }
    if (config.followDefault) {
        FollowDefaultRecordingDevice();
    } else {
        KLOG_INFO("Audio IN started, try to record last");
        recordLastAsync();
    }
    // Setup counts as done only when some device exists. Otherwise OnDeviceAdded retries it when a
    // microphone appears.
    auto devices = m_DeviceManager.lock();
    if (devices && !devices->hasNoDevices()) {
        std::lock_guard lock(m_ConfigMutex);
        m_SetupDone = true;
    }
}

// Runs work with locked references to the manager and the device manager. It is queued on the
// channel, or run inline when there is no channel. It is dropped unless the state is Started; that
// check is logged under the operation's name. If either object is gone by the time the work runs,
// it only reports.
void AudioInManager::Dispatch(const char* operation, const char* queueError, Work work) {
    std::weak_ptr<AudioInManager> weak = weak_from_this();
    if (!IsState(NetworkState::Started, true, operation)) {
        return;
    }
    std::weak_ptr<AudioDeviceManager> weakDevices = m_DeviceManager;
    auto item = [weak, weakDevices, work = std::move(work)] {
        auto self = weak.lock();
        auto devices = weakDevices.lock();
        if (!self || !devices) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        work(*self, *devices);
    };
    auto channel = Channel();
    if (!channel) {
        item();  // QUIC: no engine work queue
        return;
    }
    if (!channel->callFunctionAsync(item)) {
        KLOG_ERROR("{}", queueError);
    }
}

void AudioInManager::SelectRecordingDevice(std::uint32_t deviceId, bool useDefault) {
    if (!GetMicrophoneConfiguration().enabled) {
        KLOG_WARN("Cannot select microphone: it's disabled");
        return;
    }
    Dispatch("SelectRecordingDevice", "Cannot select recording device asynchronously",
             [deviceId, useDefault](AudioInManager& self, AudioDeviceManager& devices) {
                 self.StopRecording(devices);
                 // With no device, followDefault is cleared and saved, and nothing is recorded.
                 if (devices.hasNoDevices()) {
                     KLOG_WARN("Can't select recording device: no available microphones");
                     {
                         std::lock_guard lock(self.m_ConfigMutex);
                         self.m_Microphone.followDefault = false;
                     }
                     self.SaveConfiguration();
                     return;
                 }
                 // The configuration changes only when recording starts; on failure the earlier
                 // lastId and followDefault stay.
                 if (self.StartRecording(devices, deviceId, useDefault)) {
                     {
                         std::lock_guard lock(self.m_ConfigMutex);
                         self.m_Microphone.followDefault = false;
                         self.m_Microphone.lastId = deviceId;
                     }
                     self.SaveConfiguration();
                 }
             });
}

void AudioInManager::FollowDefaultRecordingDevice() {
    if (!GetMicrophoneConfiguration().enabled) {
        KLOG_WARN("Cannot follow default microphone: it's disabled");
        return;
    }
    Dispatch("FollowDefaultRecordingDevice", "Cannot select recording device asynchronously",
             [](AudioInManager& self, AudioDeviceManager& devices) {
                 self.StopRecording(devices);
                 if (devices.hasNoDevices()) {
                     KLOG_WARN("Can't follow default recording device: no available microphones");
                     {
                         std::lock_guard lock(self.m_ConfigMutex);
                         self.m_Microphone.followDefault = true;
                     }
                     self.SaveConfiguration();
                     return;
                 }
                 // The result is ignored: followDefault, lastId set to the default device's id,
                 // the save and the event all happen even when recording fails.
                 self.StartRecording(devices, kNoDevice, true);
                 {
                     std::lock_guard lock(self.m_ConfigMutex);
                     self.m_Microphone.followDefault = true;
                     self.m_Microphone.lastId = devices.getDefaultDeviceId();
                 }
                 self.SaveConfiguration();
                 self.Post(KestroAudioDevicesFollowDefaultRecordingChangedEvent{});
             });
}

void AudioInManager::recordLastAsync() {
    Dispatch("recordLastAsync", "Failed to record last (async)",
             [](AudioInManager& self, AudioDeviceManager& devices) { self.RecordLast(devices); });
}

void AudioInManager::EnableRecordingDevice(bool on) {
    MicrophoneConfiguration config;
    {
        std::lock_guard lock(m_ConfigMutex);
        // Repeating the current state is only logged, and the settings are not written.
        if (m_Microphone.enabled == on) {
            KLOG_WARN("Microphone is already {}", on ? "enabled" : "disabled");
            return;
        }
        m_Microphone.enabled = on;
        config = m_Microphone;
    }
    SaveConfiguration();
    if (on) {
        if (config.followDefault) {
            FollowDefaultRecordingDevice();
        } else {
            // With useDefault true the default device is recorded. Then, on success, lastId is
            // stored again and followDefault is cleared. For example, lastId 5 records the default
            // device, keeps lastId 5 and leaves followDefault false.
            SelectRecordingDevice(config.lastId, true);
        }
        return;
    }
    // Disabling stops recording directly, not through Dispatch. The metric is sent only when the
    // stop succeeds, but the disabled event is posted whatever the result, provided the device
    // manager still exists.
    if (auto devices = m_DeviceManager.lock()) {
        if (devices->stopRecording(static_cast<std::uint64_t>(GetId())) >= 0) {
            SendMetric("record_stopped");
        }
        Post(KestroAudioDevicesEnableRecordingChangedEvent{false, {}});
    }
}

AudioDeviceManager::RecordingCallback AudioInManager::MakeRecordingCallback() {
    std::weak_ptr<AudioInManager> weak = weak_from_this();
    // The weak capture lets the device manager call back after the manager is destroyed without
    // touching freed memory; such a call only reports.
    return [weak](const std::uint8_t* data, std::size_t bytes) {
        auto self = weak.lock();
        if (!self) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        self->OnAudioReady(data, bytes);
    };
}

bool AudioInManager::StartRecording(AudioDeviceManager& devices, std::uint32_t deviceId, bool useDefault) {
    KLOG_INFO("Starting recording device {} ... (useDefault={})", deviceId, useDefault);
    RecorderAudioFormat format;
    const auto session = static_cast<std::uint64_t>(GetId());
    // With useDefault the deviceId is ignored and the default device is recorded.
    const int result = useDefault ? devices.recordDefault(session, MakeRecordingCallback(), format)
                                  : devices.record(session, deviceId, MakeRecordingCallback(), format);
    if (result < 0) {
        KLOG_ERROR("Start recording failure: {}", result);
        return false;
    }
    SendMetric("record_started");
    // The encoder takes the format the device actually opened, so frames are encoded to match the
    // capture.
    if (auto encoder = BufferEncoder()) {
        encoder->updateFormat(format);
    }
    return true;
}

bool AudioInManager::RecordLast(AudioDeviceManager& devices) {
    RecorderAudioFormat format;
    const std::uint32_t last = GetMicrophoneConfiguration().lastId;
    const int result = devices.recordLast(static_cast<std::uint64_t>(GetId()), last, MakeRecordingCallback(), format);
    if (result < 0) {
        KLOG_ERROR("Failed to record last device");
        return false;
    }
    SendMetric("record_started");
    if (auto encoder = BufferEncoder()) {
        encoder->updateFormat(format);
    }
    return true;
}

bool AudioInManager::StopRecording(AudioDeviceManager& devices) {
    KLOG_INFO("Stopping recording device ...");
    const auto session = static_cast<std::uint64_t>(GetId());
    // A session that is not recording counts as stopped successfully, and no metric is sent.
    if (devices.isRecording(session)) {
        const int result = devices.stopRecording(session);
        if (result < 0) {
            KLOG_ERROR("Stop recording failure: {}", result);
            return false;
        }
        SendMetric("record_stopped");
    }
    return true;
}

void AudioInManager::OnAudioReady(const std::uint8_t* data, std::size_t bytes) {
    // Audio that arrives outside the Started state is dropped.
    if (!IsState(NetworkState::Started, true, "OnAudioReady")) {
        return;
    }
    if (auto encoder = BufferEncoder()) {
        encoder->onAudioReady(data, bytes);
    }
}

void AudioInManager::OnEncodedFrames(const std::vector<std::uint8_t>& frame) {
    if (!IsState(NetworkState::Started, true, "OnEncodedFrames")) {
        return;
    }
    // Under QUIC each encoded frame travels as one DataMessage through the client; otherwise it
    // goes to the channel.
    if (IsQuic()) {
        auto quic = LockQuicClient();
        if (!quic) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        Kestro::Protocols::Micro::Client::DataMessage message;
        message.data = frame;
        quic->sendMessage(message);
        return;
    }
    auto channel = Channel();
    if (!channel) {
        KLOG_ERROR("No audio channel available to send encoded frames");
        return;
    }
    channel->onEncodedFrames(frame.data(), frame.size());
}

void AudioInManager::OnFormatChanged(const RecorderAudioFormat& format) {
    if (!IsState(NetworkState::Started, true, "OnFormatChanged")) {
        return;
    }
    // Under QUIC the codec, sample rate, channel count and bit depth are sent in one CodecMessage;
    // otherwise the channel takes the whole format.
    if (IsQuic()) {
        auto quic = LockQuicClient();
        if (!quic) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        Kestro::Protocols::Micro::Client::CodecMessage message;
        message.codec = m_Config.useOpus ? 0 : 1;  // 0 Opus, 1 PCM
        message.value2 = format.sampleRate;
        message.value0 = format.channels;
        message.value1 = format.bitsPerSample;
        quic->sendMessage(message);
        return;
    }
    auto channel = Channel();
    if (!channel) {
        KLOG_ERROR("No audio channel available to send format change");
        return;
    }
    channel->setFormat(format);
}

void AudioInManager::OnDeviceAdded(std::uint32_t /*id*/, const std::string& name) {
    const MicrophoneConfiguration config = GetMicrophoneConfiguration();
    {
        std::lock_guard lock(m_ConfigMutex);
        // The initial setup is retried at most once per start: the flag is set before dispatching,
        // so later arrivals return here.
        if (m_SetupDone) {
            return;
        }
    }
    if (!IsState(NetworkState::Started, false, "") || !config.enabled) {
        return;
    }
    auto devices = m_DeviceManager.lock();
    // When the session is already recording, the setup is simply marked done.
    if (devices && devices->isRecording(static_cast<std::uint64_t>(GetId()))) {
        std::lock_guard lock(m_ConfigMutex);
        m_SetupDone = true;
        return;
    }
    KLOG_INFO("Device {} added while not recording, retry initial microphone setup", name);
    {
        std::lock_guard lock(m_ConfigMutex);
        m_SetupDone = true;
    }
    if (config.followDefault) {
        FollowDefaultRecordingDevice();
    } else {
        recordLastAsync();
    }
}

void AudioInManager::OnDeviceRemoved(std::uint32_t /*id*/, const std::string& /*name*/) {
    const MicrophoneConfiguration config = GetMicrophoneConfiguration();
    // Acts only while the microphone is pinned to a known last device. A default-following session
    // is left to OnDefaultRecordingDeviceChanged.
    if (!IsState(NetworkState::Started, false, "") || !config.enabled || config.lastId == kNoDevice ||
        config.followDefault) {
        return;
    }
    Dispatch("OnDeviceRemoved", "Cannot select recording device asynchronously",
             [](AudioInManager& self, AudioDeviceManager& devices) {
                 // Re-records the last device only if the session is still recording, so a removal
                 // while idle starts nothing.
                 if (devices.isRecording(static_cast<std::uint64_t>(self.GetId()))) {
                     self.RecordLast(devices);
                 }
             });
}

void AudioInManager::OnDefaultRecordingDeviceChanged(std::uint32_t /*id*/, const std::string& /*name*/) {
    const MicrophoneConfiguration config = GetMicrophoneConfiguration();
    // A change of the default device matters only while the microphone is enabled and following
    // the default.
    if (config.enabled && config.followDefault) {
        FollowDefaultRecordingDevice();
    }
}

void AudioInManager::OnDeviceStateUpdated(std::uint32_t id, const std::string& /*name*/) {
    auto devices = m_DeviceManager.lock();
    if (!devices) {
        KESTRO_REPORT_INVALID_POINTER();
        return;
    }
    AudioDevice::State state;
    // A device that reports Started while the session is Started enables the microphone even if it
    // was disabled. That device becomes lastId, and listeners are told recording is on.
    if (!devices->getDeviceState(id, &state) || state != AudioDevice::State::Started ||
        !IsState(NetworkState::Started, false, "")) {
        return;
    }
    {
        std::lock_guard lock(m_ConfigMutex);
        m_Microphone.enabled = true;
        m_Microphone.lastId = id;
    }
    SaveConfiguration();
    Post(KestroAudioDevicesEnableRecordingChangedEvent{true, {}});
}

}  // namespace QOZ
