// Session registration (one request per media kind and output, fall-back
// offers checked and bounded) and readiness (mandatory transports one at a
// time, then the optional ones, then ClientReady).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/client.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "streaming_capabilities/enable_encryption.h"

namespace QOZ {
namespace {

// Connection order of the mandatory transports.
constexpr StreamType kConnectionOrder[] = {StreamType::VIDEO,      StreamType::INPUT, StreamType::CURSOR,
                                           StreamType::AUDIO,      StreamType::CONTROLLER,
                                           StreamType::MICRO,      StreamType::CLIPBOARD,
                                           StreamType::FILETRANSFER};

// Registration order.
constexpr StreamType kRegistrationOrder[] = {StreamType::VIDEO, StreamType::CURSOR,     StreamType::INPUT,
                                             StreamType::AUDIO, StreamType::CONTROLLER, StreamType::CLIPBOARD,
                                             StreamType::MICRO, StreamType::FILETRANSFER};

// Per stream type: the role permission bit checked before registering, the capability used to
// choose transports and encryption, and the renderer state posted while that transport connects.
struct KindInfo {
    std::uint16_t permission;
    CapabilityStream capability;
    RendererState connecting;
};

// Unknown types get permission 0 and RendererState::NoState.
KindInfo InfoOf(StreamType type) {
    switch (type) {
        case StreamType::VIDEO: return {1, CapabilityStream::Video, RendererState::ConnectingVideoChannel};
        case StreamType::CURSOR: return {2, CapabilityStream::Cursor, RendererState::ConnectingCursorChannel};
        case StreamType::INPUT: return {4, CapabilityStream::Input, RendererState::ConnectingInputChannel};
        case StreamType::CONTROLLER: return {8, CapabilityStream::Gamepad, RendererState::ConnectingGamepadChannel};
        case StreamType::CLIPBOARD:
            return {16, CapabilityStream::Clipboard, RendererState::ConnectingClipboardChannel};
        case StreamType::AUDIO: return {32, CapabilityStream::AudioOut, RendererState::ConnectingAudioOutChannel};
        case StreamType::MICRO: return {64, CapabilityStream::AudioIn, RendererState::ConnectingAudioInChannel};
        case StreamType::FILETRANSFER:
            return {256, CapabilityStream::FileTransfer, RendererState::ConnectingFileTransferChannel};
        default: return {0, CapabilityStream::FileTransfer, RendererState::NoState};
    }
}

// The part of a record that belongs to one stream type.
ControlSession::BaseSession* PartOf(ControlSession& session, StreamType type) {
    // Returns a pointer into the given record, so it is valid only while that record lives. Types
    // outside the eight listed give nullptr.
    switch (type) {
        case StreamType::VIDEO: return &session.video;
        case StreamType::AUDIO: return &session.audio;
        case StreamType::INPUT: return &session.input;
        case StreamType::CURSOR: return &session.cursor;
        case StreamType::MICRO: return &session.micro;
        case StreamType::CONTROLLER: return &session.gamepad;
        case StreamType::CLIPBOARD: return &session.clipboard;
        case StreamType::FILETRANSFER: return &session.fileTransfer;
        default: return nullptr;
    }
}

// These are the audio codecs the client accepts when a grant or fall-back offer names a codec
// other than the one it asked for.
bool Decodable(AudioCodecEnum codec) {
    return codec == AudioCodecEnum::Opus || codec == AudioCodecEnum::Pcm || codec == AudioCodecEnum::Flac;
}

}  // namespace

// With a display and a control channel, the display configuration goes first. The exclusion set is
// parked per output, and registration resumes in OnCtrlChanV2DisplayConfigSet when the VM replies.
// Otherwise every session is registered at once.
void Client::ConfigureStreaming(std::uint8_t outputId, const std::set<StreamType>& excluded) {
    KLOG_INFO("Client {} : Configure streaming for output {}", m_Id, outputId);
    auto ctrl = m_CtrlChan.lock();
    auto display = m_Deps.display.lock();
    if (!m_HasDisplay || !ctrl || !display) {
        RegisterAllSessions(outputId, excluded);
        return;
    }
    // The VM takes the output's screen first; the sessions follow its reply.
    const auto screen = GetCurrentScreenConfiguration(outputId);
    // This is stored before sending so the reply handler can find it. A second call for the same
    // output before the reply replaces the earlier set.
    m_ExcludedStreams[outputId] = excluded;
    auto edid = display->GetScreenEDID(m_Id, outputId);
    if (!edid.empty()) {
        ConnectionStep("ctrlchan_apply_edid_req");
    }
    const auto result = ctrl->SetDisplayConfig(outputId, edid, screen);
    // A failed send goes to the control-channel error path. The parked exclusion set stays, so
    // this output registers only if a reply for it still arrives.
    if (result < 0) {
        KLOG_ERROR("Client {} / Output {} : display configuration not sent ({})", m_Id, outputId, result);
        OnCtrlChanV2Error(static_cast<std::int32_t>(ControlNotification::SendFailed));
    }
}

std::int32_t Client::OnCtrlChanV2DisplayConfigSet(const KestroCtrlChanV2DisplayConfigSetEvent& event) {
    if (!m_CtrlChan.lock()) {
        return CHANNEL_INVALID;
    }
    // A reply for an output with no parked set returns 0 without registering, so a repeated reply
    // does not register the sessions twice.
    const auto excluded = m_ExcludedStreams.find(event.outputId);
    if (excluded == m_ExcludedStreams.end()) {
        KLOG_WARN("Client {} / Output {} : display configuration reply not asked for", m_Id, event.outputId);
        return 0;
    }
    if (event.status != DisplayConfigStatus::Ok) {
        // The VM keeps its own screen; the session still runs on it.
        KLOG_WARN("Client {} / Output {} : display configuration not applied ({})", m_Id, event.outputId,
                  static_cast<int>(event.status));
    }
    ConnectionStep("ctrlchan_apply_edid_completed");
    // The set is copied out before erase, because erasing invalidates the iterator.
    const auto streams = excluded->second;
    m_ExcludedStreams.erase(excluded);
    RegisterAllSessions(event.outputId, streams);
    return 0;
}

// The main output and outputs already known are ignored. When the client is ready, only the new
// output's video is registered now. When it is authenticated but not ready, the output is queued
// for CheckIfReady. Otherwise it is only recorded in m_OutputStreams.
void Client::AddNewVideoStream(std::uint8_t outputId) {
    if (outputId == m_Config.outputId || m_OutputStreams.contains(outputId)) {
        return;
    }
    KLOG_INFO("Client {}: add new video stream for output {}", m_Id, outputId);
    m_OutputStreams.insert(outputId);
    // A running session registers the output's video now; during start-up
    // the output waits for the main output's streams.
    if (m_State == State::ClientReady) {
        // Every non-video type is excluded, so only a video session is asked for on the extra
        // output.
        ConfigureStreaming(outputId, {StreamType::AUDIO, StreamType::INPUT, StreamType::CURSOR, StreamType::MICRO,
                                      StreamType::CONTROLLER, StreamType::CLIPBOARD, StreamType::FILETRANSFER});
    } else if (auto ctrl = m_CtrlChan.lock(); ctrl && ctrl->HasAuthenticationResult()) {
        m_PendingAdditionalStreams.insert(outputId);
    }
}

// Earlier answers and fall-back counts are forgotten for this output only; other outputs keep
// theirs. Then one request per non-excluded type goes out in kRegistrationOrder.
void Client::RegisterAllSessions(std::uint8_t outputId, const std::set<StreamType>& excluded) {
    KLOG_INFO("Client {} / Output {}: register all sessions", m_Id, outputId);
    KLOG_INFO("Client {} / Output {} : Clear list of granted sessions", m_Id, outputId);
    for (auto it = m_GrantedSessions.begin(); it != m_GrantedSessions.end();) {
        it->second.erase(outputId);
        // An outer entry is removed once it has no outputs left, so readiness checks see no stale
        // types.
        it = it->second.empty() ? m_GrantedSessions.erase(it) : std::next(it);
    }
    std::erase_if(m_FallbackCounts, [&](const auto& entry) { return entry.first.second == outputId; });
    PostRendererState(RendererState::RegisteringStreamingSessions, true);
    // Registration asks for cursor before input, whereas kConnectionOrder starts input before
    // cursor.
    for (const auto type : kRegistrationOrder) {
        if (excluded.contains(type)) {
            continue;
        }
        if (type == StreamType::VIDEO) {
            RegisterVideoSession(outputId);
        } else {
            RegisterOtherSession(type, outputId);
        }
    }
    ConnectionStep("ctrlchan_start_session");
}

bool Client::EncryptionFor(StreamType type, ChannelType channel) const {
    const auto capability = InfoOf(type).capability;
    const auto lists = ChannelCapabilitiesOf(capability);
    return EnableEncryption(capability, lists.encryptable, lists.accepted, channel, m_TlsStreamingSupported);
}

// The size comes from one of three sources, each overriding the previous one. First is the
// display's screen configuration; in safe mode the default-constructed one is used. Second is
// m_NextConfigurations for this output. Third is the override, but only when both its width and
// height are non-zero. The frame rate is capped at m_Config.maxRefreshRate throughout.
void Client::RegisterVideoSession(std::uint8_t outputId) {
    // Bit 1 is the video permission, the same value InfoOf gives for StreamType::VIDEO.
    if (!m_Config.role.HasPermissions(1) || !m_CtrlChan.lock()) {
        return;
    }
    ControlSession session;
    auto& video = session.video;
    video.present = true;
    video.output = outputId;
    video.channelType = m_StreamingConfig.video;
    video.encrypted = EncryptionFor(StreamType::VIDEO, video.channelType);
    video.protocolType = static_cast<ProtocolType>(1);
    if (auto display = m_Deps.display.lock()) {
        Settings::ScreenConfiguration screen;
        if (!m_Config.displaySafeMode) {
            display->GetScreenConfiguration(m_Id, outputId, screen);
        }
        video.width = static_cast<std::uint32_t>(screen.width);
        video.height = static_cast<std::uint32_t>(screen.height);
        // Example: a display at 144 with maxRefreshRate 120 asks for 120.
        video.frameRate = std::min(display->GetRefreshRate(m_Id, outputId), m_Config.maxRefreshRate);
    }
    if (const auto next = m_NextConfigurations.find(outputId); next != m_NextConfigurations.end()) {
        video.width = static_cast<std::uint32_t>(next->second.width);
        video.height = static_cast<std::uint32_t>(next->second.height);
        if (next->second.rate > 0.0f) {
            video.frameRate = std::min(next->second.rate, m_Config.maxRefreshRate);
        }
    }
    if (m_Config.overrideWidth != 0 && m_Config.overrideHeight != 0) {
        KLOG_INFO("Override session video size with {} x {} @ {}Hz", m_Config.overrideWidth, m_Config.overrideHeight,
                  m_Config.overrideRefreshRate);
        video.width = m_Config.overrideWidth;
        video.height = m_Config.overrideHeight;
        if (m_Config.overrideRefreshRate > 0.0f) {
            // Example: a display rate of 60 with override 30 asks for 30. With no display rate
            // (0), the override 30 is used.
            video.frameRate = std::min(video.frameRate > 0.0f ? video.frameRate : m_Config.overrideRefreshRate,
                                       m_Config.overrideRefreshRate);
        }
    }
    video.codec = m_VideoCodec;
    // An output that has no computed share yet is registered with the map's default of 0.
    video.maxBitrate = m_OutputBitrates[outputId];
    video.vr = m_Config.vrMode != 0;
    KLOG_INFO("Client {} / Output {} : register video session {}x{}@{} - {} - {} - {}", m_Id, outputId, video.width,
              video.height, video.frameRate, static_cast<int>(video.codec), static_cast<int>(video.channelType),
              static_cast<int>(video.protocolType));
    RegisterSession(session, StreamType::VIDEO, outputId);
}

// The transport comes from m_StreamingConfig. It is switched to QUIC, and written back there, when
// a QUIC client exists and the streamer supports QUIC for the type. Audio and file transfer always
// keep their configured transport.
void Client::RegisterOtherSession(StreamType type, std::uint8_t outputId) {
    auto ctrl = m_CtrlChan.lock();
    if (!m_Config.role.HasPermissions(InfoOf(type).permission) || !ctrl) {
        return;
    }
    // The microphone also needs audio input enabled in the configuration. This is the same rule
    // ExpectedStreams applies, so readiness does not wait for it.
    if (type == StreamType::MICRO && !m_Config.audioInEnabled) {
        return;
    }
    auto* channel = m_StreamingConfig.Of(type);
    if (m_QuicClient && type != StreamType::AUDIO && type != StreamType::FILETRANSFER &&
        ctrl->IsChannelTypeSupported(type, ChannelType::QUIC)) {
        *channel = ChannelType::QUIC;
    }
    ControlSession session;
    auto* part = PartOf(session, type);
    part->present = true;
    part->output = outputId;
    part->channelType = *channel;
    part->encrypted = EncryptionFor(type, *channel);
    if (type == StreamType::AUDIO) {
        session.audio.codec = m_AudioOutCodec;
    }
    RegisterSession(session, type, outputId);
}

// A successful reply arrives separately as a registered event. The callback captures only a weak
// event loop and the client id, not the client. It posts a failure event only for a negative code,
// and only while the loop still exists. A negative immediate result is only logged.
void Client::RegisterSession(const ControlSession& session, StreamType type, std::uint8_t outputId) {
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return;
    }
    // The manager posts the reply as KestroCtrlChanV2RegisteredEvent; a
    // request that ends without one counts as a control-channel failure.
    std::weak_ptr<EventLoopAbstract> loop = m_Deps.eventLoop;
    const auto id = m_Id;
    const auto result =
        ctrl->RegisterStreaming(session, type, outputId, [loop, id](const ControlSession&, int code) {
            auto l = loop.lock();
            if (l && code < 0) {
                l->PostEvent(
                    MakeKestroEvent(KestroCtrlChanV2RequestFailedEvent{id, ControlRequestKind::RegisterSession, code}));
            }
        });
    if (result < 0) {
        KLOG_ERROR("Client {}: Failed to register {}-{} streaming session : error code = {}", m_Id,
                   StreamTypeToString(type), outputId, result);
    }
}

// A refusal that comes with a fall-back offer records nothing, because a new request follows.
// Entries mean true for granted and false for refused; no entry means not answered. A video grant
// resets that output's retry count.
void Client::RecordSessionGrant(StreamType type, std::uint8_t outputId, bool granted, bool fallbackOffered) {
    if (fallbackOffered && !granted) {
        return;
    }
    m_GrantedSessions[type][outputId] = granted;
    if (granted && type == StreamType::VIDEO) {
        m_VideoRetryCounts.erase(outputId);
    }
}

// Checks run in order: the fall-back limit, a transport the streamer listed (the configured one
// passes), a transport the stream accepts (file transfer is exempt), and, for audio, a decodable
// codec. Encryption is switched on when wanted, never off. A refused offer is recorded as a final
// refusal and returns false.
bool Client::TakeFallback(StreamType type, std::uint8_t outputId, ControlSession offer) {
    auto* part = PartOf(offer, type);
    // operator[] creates a zero count per type and output pair. RegisterAllSessions clears the
    // pairs for its output.
    auto& count = m_FallbackCounts[{type, outputId}];
    const char* refusal = nullptr;
    if (count >= kMaxFallbacks) {
        refusal = "too many fall-back offers";
    } else if (auto ctrl = m_CtrlChan.lock(); ctrl && part->channelType != m_StreamingConfig.Get(type) &&
                                              !ctrl->IsChannelTypeSupported(type, part->channelType)) {
        refusal = "the offer names a transport the streamer did not list";
    } else {
        const auto lists = ChannelCapabilitiesOf(InfoOf(type).capability);
        if (type != StreamType::FILETRANSFER &&
            std::find(lists.accepted.begin(), lists.accepted.end(), part->channelType) == lists.accepted.end()) {
            refusal = "the offer names a transport the stream does not accept";
        } else {
            const bool wanted = EncryptionFor(type, part->channelType);
            if (wanted && !part->encrypted) {
                // Re-asked with encryption: an offer never drops it.
                part->encrypted = true;
            }
        }
    }
    if (type == StreamType::AUDIO && refusal == nullptr && !Decodable(offer.audio.codec)) {
        refusal = "the offer names an audio codec the client cannot decode";
    }
    if (refusal != nullptr) {
        KLOG_WARN("Client {} / Output {} : {} fall-back refused: {}", m_Id, outputId, StreamTypeToString(type),
                  refusal);
        RecordSessionGrant(type, outputId, false, false);
        return false;
    }
    // The count grows only for accepted offers, so kMaxFallbacks bounds the number of re-requests
    // per type and output.
    ++count;
    part->present = true;
    part->granted = false;
    part->infoFlag = false;
    part->output = outputId;
    // The offered transport becomes the configured one, so a later offer naming it passes the
    // streamer-listed check without asking.
    if (auto* channel = m_StreamingConfig.Of(type)) {
        *channel = part->channelType;
    }
    // The new request carries only the offered part for this type; every other part stays
    // default-constructed.
    ControlSession request;
    auto* target = PartOf(request, type);
    switch (type) {
        case StreamType::VIDEO: request.video = offer.video; break;
        case StreamType::AUDIO: request.audio = offer.audio; break;
        case StreamType::INPUT: request.input = offer.input; break;
        case StreamType::CURSOR: request.cursor = offer.cursor; break;
        case StreamType::MICRO: request.micro = offer.micro; break;
        case StreamType::CONTROLLER: request.gamepad = offer.gamepad; break;
        case StreamType::CLIPBOARD: request.clipboard = offer.clipboard; break;
        case StreamType::FILETRANSFER:
            request.fileTransfer = offer.fileTransfer;
            // The file-transfer password from the offer is not sent back in the request.
            request.fileTransfer.password = {};
            break;
        default: break;
    }
    (void)target;
    RegisterSession(request, type, outputId);
    return true;
}

// While stopping, the streamer's grant is undone and an error code returned. Video is handled
// first, and -1 is returned when it stopped the client. Each other present part is dispatched,
// then the mandatory connection sequence starts once every expected stream has an answer.
std::int32_t Client::OnCtrlChanV2SessionRegistered(const KestroCtrlChanV2RegisteredEvent& event) {
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CHANNEL_INVALID;
    }
    if (m_State == State::Stopping) {
        ctrl->UnregisterStreaming(event.streamType, event.outputIndex);
        return CLIENT_REGISTER_SESSION_ON_STOPPING;
    }
    ConnectionStep("ctrlchan_session_registered");
    KLOG_INFO("Client {} : {}-{} session registered", m_Id, StreamTypeToString(event.streamType),
              event.outputIndex);
    const auto& reply = event.session;
    if (reply.video.present && OnVideoSessionRegistered(reply) < 0) {
        return -1;
    }
    if (reply.audio.present) {
        OnAudioOutSessionRegistered(reply);
    }
    constexpr StreamType kOthers[] = {StreamType::MICRO,      StreamType::INPUT,     StreamType::CURSOR,
                                      StreamType::CONTROLLER, StreamType::CLIPBOARD, StreamType::FILETRANSFER};
    for (const auto type : kOthers) {
        // PartOf needs a non-const record and reply is const, so each type works on a copy.
        auto copy = reply;
        const auto* part = PartOf(copy, type);
        if (part->present) {
            OnPartRegistered(type, reply, *part);
        }
    }
    // The variable being set is enough, whatever its value. StartStreamingRecord returns false
    // once recording is on, so later replies do nothing more.
    if (const char* dump = m_Deps.environment("KESTRO_DUMP_START"); dump != nullptr) {
        StartStreamingRecord();
    }
    // The sequence is built only during CtrlChanStarting and only when none is running. A reply
    // arriving mid-sequence, such as a fall-back grant, does not restart it.
    if (CheckAllSessionsRegistered() && !m_ChannelConnecting && m_MandatorySequence.empty() &&
        m_State == State::CtrlChanStarting) {
        KLOG_INFO("Client {}: All sessions registered", m_Id);
        PostRendererState(RendererState::StreamingSessionsRegistered, true);
        BuildMandatoryConnectionSequence();
        StartNextChannelInSequence();
    }
    // This still runs so that a refused mandatory stream, or a sequence that already finished, is
    // acted on.
    CheckIfReady();
    return 0;
}

// There are three outcomes. A grant creates the manager. An offer leads to TakeFallback, which
// records the answer or asks again. A plain refusal is recorded as false.
void Client::OnPartRegistered(StreamType type, const ControlSession& reply, const ControlSession::BaseSession& part) {
    const auto outputId = static_cast<std::uint8_t>(part.output);
    const auto name = StreamTypeToString(type);
    if (part.granted) {
        RecordSessionGrant(type, outputId, true, false);
        InitManager(type, outputId, reply);
        KLOG_INFO("Client {} / Output {} : control chan {} session granted : {} - {}", m_Id, outputId, name,
                  static_cast<int>(part.channelType), static_cast<int>(part.protocolType));
    } else if (part.infoFlag) {
        KLOG_ERROR("Client {} / Output {} : {} was not granted but got fallback offer", m_Id, outputId, name);
        TakeFallback(type, outputId, reply);
    } else {
        KLOG_WARN("Client {} / Output {} : {} was asked for but not granted", m_Id, outputId, name);
        RecordSessionGrant(type, outputId, false, false);
    }
}

// A grant naming a different but decodable codec is accepted, and that codec is adopted. A grant
// with a codec the client cannot decode is recorded as a refusal. For a fall-back offer, a
// decodable codec is adopted before TakeFallback checks it.
void Client::OnAudioOutSessionRegistered(const ControlSession& reply) {
    const auto& audio = reply.audio;
    const auto outputId = static_cast<std::uint8_t>(audio.output);
    if (audio.granted) {
        if (audio.codec == m_AudioOutCodec || Decodable(audio.codec)) {
            if (audio.codec != m_AudioOutCodec) {
                KLOG_WARN("Wanted audio codec not applied. Asked {} and got {}", static_cast<int>(m_AudioOutCodec),
                          static_cast<int>(audio.codec));
                m_AudioOutCodec = audio.codec;  // a codec we decode: adopt it
            }
            RecordSessionGrant(StreamType::AUDIO, outputId, true, false);
            InitManager(StreamType::AUDIO, outputId, reply);
        } else {
            KLOG_ERROR("Wanted audio codec not applied. Asked {} and got {}", static_cast<int>(m_AudioOutCodec),
                       static_cast<int>(audio.codec));
            RecordSessionGrant(StreamType::AUDIO, outputId, false, false);
        }
        return;
    }
    if (audio.infoFlag) {
        KLOG_ERROR("Client {} / Output {} : audio was not granted but got fallback offer", m_Id, outputId);
        if (Decodable(audio.codec) && audio.codec != m_AudioOutCodec) {
            KLOG_WARN("Audio fallback offer different codec. Asked {} and got {}", static_cast<int>(m_AudioOutCodec),
                      static_cast<int>(audio.codec));
            m_AudioOutCodec = audio.codec;
        }
        TakeFallback(StreamType::AUDIO, outputId, reply);
        return;
    }
    KLOG_WARN("Client {} / Output {} : audio out was asked for but not granted", m_Id, outputId);
    RecordSessionGrant(StreamType::AUDIO, outputId, false, false);
}

// Returns -1 only when a refusal on the main output stopped the client. A refused further output
// with no offer is asked again up to kMaxVideoRetries times. After that it leaves every output set
// and a KestroClientOutputIdStoppedEvent is posted.
std::int32_t Client::OnVideoSessionRegistered(const ControlSession& reply) {
    const auto& video = reply.video;
    const auto outputId = static_cast<std::uint8_t>(video.output);
    if (video.granted) {
        RecordSessionGrant(StreamType::VIDEO, outputId, true, false);
        InitVideoPipeline(reply);
        KLOG_INFO("Client {} / Output {} : control chan video session granted : {}x{}@{} - {} - {} - {}", m_Id,
                  outputId, video.width, video.height, video.frameRate, static_cast<int>(video.codec),
                  static_cast<int>(video.channelType), static_cast<int>(video.protocolType));
        if (m_State == State::ClientReady) {
            // During start-up, the mandatory connection sequence starts the video transport
            // instead.
            StartChannelTransport(StreamType::VIDEO);  // an output added to a running session
        }
        return 0;
    }
    if (video.infoFlag) {
        KLOG_WARN("Client {} / Output {} : video was not granted but got fallback offer", m_Id, outputId);
        if (!TakeFallback(StreamType::VIDEO, outputId, reply) && outputId == m_Config.outputId) {
            Stop(CTRLCHANV2_VIDEO_NOT_GRANTED);
            return -1;
        }
        return 0;
    }
    KLOG_ERROR("Client {} / Output {} : video was asked for but not granted without any fallback offer", m_Id,
               outputId);
    if (outputId == m_Config.outputId) {
        KLOG_INFO("Client {} : stopping streaming because video session not granted for main output id {}", m_Id,
                  outputId);
        Stop(CTRLCHANV2_VIDEO_NOT_GRANTED);
        return -1;
    }
    // Each plain refusal adds one. Refusals 1 to kMaxVideoRetries trigger a new request, and the
    // next refusal gives up.
    auto& count = m_VideoRetryCounts[outputId];
    ++count;
    if (count <= kMaxVideoRetries) {
        // The false answer recorded above is removed, so CheckIfReady keeps waiting on this output
        // while the retry runs.
        m_GrantedSessions[StreamType::VIDEO].erase(outputId);  // not an answer yet
        KLOG_WARN("Client {} / Output {} : retrying video registration ({}/{}) after refusal with no fallback offer",
                  m_Id, outputId, count, kMaxVideoRetries);
        RegisterVideoSession(outputId);
        return 0;
    }
    KLOG_ERROR("Client {} / Output {} : giving up on video after {} refusals", m_Id, outputId, kMaxVideoRetries);
    m_VideoRetryCounts.erase(outputId);
    m_PendingAdditionalStreams.erase(outputId);
    m_OutputStreams.erase(outputId);
    if (m_AdditionalOutput == outputId) {
        // Clearing this lets CheckIfReady stop waiting on a given-up output.
        m_AdditionalOutput.reset();
    }
    Post(MakeKestroEvent(KestroClientOutputIdStoppedEvent{m_Id, outputId}));
    return 0;
}

// Without a manager factory nothing is created. Video needs the output's frame queue, so its
// pipeline must exist first; InitVideoPipeline creates it before calling here. The new manager
// replaces any earlier one for the same type and output, and it starts dumping when a recording is
// running.
void Client::InitManager(StreamType type, std::uint8_t outputId, const ControlSession& grant) {
    if (!m_Deps.managers) {
        return;
    }
    ManagerRequest request;
    if (type == StreamType::VIDEO) {
        request.frameQueue = m_VideoStreams.GetFrameQueue(outputId);
        if (!request.frameQueue) {
            KLOG_ERROR("Unable to init the video manager: pipeline is not initialized for output {}", outputId);
            return;
        }
    }
    request.clientId = m_Id;
    request.type = type;
    request.outputId = outputId;
    request.session = grant;
    request.host = m_Config.host;
    request.portOffset = m_Config.portOffset;
    request.streamingToken = m_StreamingToken;
    request.cipherFactory = m_CryptoFactory;
    request.trust = m_Trust.streamer;
    request.quicClient = m_QuicClient;
    request.observer = m_ChannelsObserver;
    request.eventLoop = m_Deps.eventLoop;
    request.audioDevices = m_Deps.audioDevices;
    request.streamerVersion = m_CtrlChanVersion;
    std::shared_ptr<ChannelManager> manager;
    auto& f = *m_Deps.managers;
    switch (type) {
        case StreamType::VIDEO: manager = f.MakeVideo(request); break;
        case StreamType::AUDIO: manager = f.MakeAudioOut(request); break;
        case StreamType::MICRO: manager = f.MakeAudioIn(request); break;
        case StreamType::INPUT: manager = f.MakeInput(request); break;
        case StreamType::CURSOR: manager = f.MakeCursor(request); break;
        case StreamType::CLIPBOARD: manager = f.MakeClipboard(request); break;
        case StreamType::CONTROLLER: manager = f.MakeGamepad(request); break;
        case StreamType::FILETRANSFER: manager = f.MakeFileTransfer(request); break;
        default: break;
    }
    if (!manager) {
        KLOG_ERROR("Client {} / Output {} : no manager for {}", m_Id, outputId, StreamTypeToString(type));
        return;
    }
    // A manager replaced for the same stream and output.
    std::erase_if(m_Managers, [&](const ManagerEntry& entry) {
        return entry.category == ManagerCategory::Streaming && entry.type == type && entry.outputId == outputId;
    });
    m_Managers.push_back({ManagerCategory::Streaming, type, outputId, manager});
    DumpIfRecording(m_Managers.back());
    if (type == StreamType::VIDEO) {
        KLOG_INFO("Client {} / Output {} : video manager created (session id: #{})", m_Id, outputId,
                  grant.video.sessionId);
        // The pipeline learns the session id of the grant that created this manager.
        m_VideoStreams.SetSessionId(outputId, grant.video.sessionId);
    }
}

// A new pipeline requests a renderer once through KestroVideoRendererRequestedEvent. A re-granted
// output reuses its pipeline and posts no request.
std::int32_t Client::InitVideoPipeline(const ControlSession& grant) {
    const auto outputId = static_cast<std::uint8_t>(grant.video.output);
    if (m_VideoStreams.HasPipeline(outputId)) {
        // A re-granted session: the pipeline and its queue are kept, only
        // the video manager is new.
        InitManager(StreamType::VIDEO, outputId, grant);
        StartVideoPipeline(outputId);
        return 0;
    }
    KLOG_INFO("Client {} : Creating video pipeline for output {}", m_Id, outputId);
    m_VideoStreams.CreatePipeline(outputId);
    InitManager(StreamType::VIDEO, outputId, grant);
    StartVideoPipeline(outputId);
    KLOG_INFO("Client {} / Output {} : request renderer", m_Id, outputId);
    Post(MakeKestroEvent(KestroVideoRendererRequestedEvent{m_Id, outputId}));
    return 0;
}

// Only streaming video and audio managers dump frames.
void Client::DumpIfRecording(const ManagerEntry& entry) {
    if (!m_Recording || entry.category != ManagerCategory::Streaming ||
        (entry.type != StreamType::VIDEO && entry.type != StreamType::AUDIO)) {
        return;
    }
    entry.manager->EnableFrameDump(m_RecordingFolder);
}

// The folder is KESTRO_DUMP_PATH unless it is unset or empty, and writeLocation otherwise. It is
// created with mode 0700; an existing folder is accepted. It must then pass the ownership checks.
// Only the first successful call returns true; later calls return false.
bool Client::StartStreamingRecord() {
    if (m_Recording) {
        return false;
    }
    const char* configured = m_Deps.environment("KESTRO_DUMP_PATH");
    std::string folder = configured != nullptr && *configured != '\0' ? configured : m_Deps.writeLocation;
    if (folder.empty()) {
        KLOG_ERROR("No path available for stream dump");
        return false;
    }
    // A private folder: the dump holds the session's picture and sound.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        KLOG_ERROR("Stream dump folder {} cannot be created", folder);
        return false;
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link fails S_ISDIR. The folder must also belong
    // to the effective user, and it is reset to 0700 even if it already existed.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        ::chmod(folder.c_str(), 0700) != 0) {
        KLOG_ERROR("Stream dump folder {} is not a folder of ours", folder);
        return false;
    }
    KLOG_WARN("Dumping stream in {} (video and audio only, unencrypted files)", folder);
    m_Recording = true;
    m_RecordingFolder = folder;
    // Managers created before recording start dumping here; later ones start through InitManager.
    for (const auto& entry : m_Managers) {
        DumpIfRecording(entry);
    }
    return true;
}

// ------------------------------------------------------------------ readiness

std::set<StreamType> Client::ExpectedStreams() const {
    // This lists the types whose permission bit the role holds, without the microphone when audio
    // input is disabled. These are the answers readiness waits for on the main output.
    std::set<StreamType> expected;
    for (const auto type : kRegistrationOrder) {
        if (m_Config.role.HasPermissions(InfoOf(type).permission)) {
            expected.insert(type);
        }
    }
    if (!m_Config.audioInEnabled) {
        expected.erase(StreamType::MICRO);
    }
    return expected;
}

// Answers for types not expected are dropped, and every answer is dropped when nothing is
// expected. The method then counts expected types that have any answer, true or false, for the
// main output. Example: expected {VIDEO, AUDIO}, with VIDEO true and AUDIO false, gives 2 == 2, so
// true; CheckIfReady deals with the refusal. An empty expected set gives true.
bool Client::CheckAllSessionsRegistered() {
    const auto expected = ExpectedStreams();
    for (auto it = m_GrantedSessions.begin(); it != m_GrantedSessions.end();) {
        if (expected.empty() || !expected.contains(it->first)) {
            if (it->second.erase(m_Config.outputId) > 0 || expected.empty()) {
                KLOG_ERROR("Streaming session {} registered while permission was not asked for, ignore it",
                           StreamTypeToString(it->first));
            }
            if (expected.empty()) {
                it->second.clear();
            }
        }
        it = it->second.empty() ? m_GrantedSessions.erase(it) : std::next(it);
    }
    std::size_t answered = 0;
    for (const auto type : expected) {
        auto found = m_GrantedSessions.find(type);
        answered += (found != m_GrantedSessions.end() && found->second.contains(m_Config.outputId)) ? 1 : 0;
    }
    return answered == expected.size();
}

// Asked types that the configuration does not mark optional become mandatory. If all of them are
// optional, all are promoted and the optional set ends up empty. The mandatory types are then
// queued in kConnectionOrder.
void Client::BuildMandatoryConnectionSequence() {
    const auto asked = ExpectedStreams();
    std::set<StreamType> mandatory;
    for (const auto type : asked) {
        if (!m_StreamingConfig.optionalStreams.contains(type)) {
            mandatory.insert(type);
        }
    }
    if (mandatory.empty()) {
        KLOG_INFO("Client {} : no mandatory channels in asked-for set, promoting all asked-for", m_Id);
        mandatory = asked;
    }
    m_OptionalStreams.clear();
    for (const auto type : asked) {
        if (!mandatory.contains(type)) {
            m_OptionalStreams.insert(type);
        }
    }
    m_ChannelConnecting = false;
    m_MandatorySequence.clear();
    for (const auto type : kConnectionOrder) {
        if (mandatory.contains(type)) {
            m_MandatorySequence.push_back(type);
        }
    }
    KLOG_INFO("Client {} : mandatory sequence built \u2014 {} mandatory, {} optional", m_Id,
              m_MandatorySequence.size(), m_OptionalStreams.size());
}

// Returns false when the type has no manager. Every manager of the type, across all outputs, must
// be Started.
bool Client::IsChannelStarted(StreamType type) const {
    bool any = false;
    for (const auto& entry : m_Managers) {
        if (entry.category == ManagerCategory::Streaming && entry.type == type) {
            if (!entry.manager->IsState(NetworkState::Started, false, "")) {
                return false;
            }
            any = true;
        }
    }
    return any;
}

// Only Stopped managers are started, so a second call does not restart running transports.
// Failures are only logged.
void Client::StartChannelTransport(StreamType type) {
    for (const auto& entry : m_Managers) {
        if (entry.category == ManagerCategory::Streaming && entry.type == type &&
            entry.manager->IsState(NetworkState::Stopped, false, "")) {
            if (const auto result = entry.manager->Start(); result < 0) {
                KLOG_ERROR("Client {} : {} transport did not start ({})", m_Id, StreamTypeToString(type), result);
            }
        }
    }
}

// Mandatory transports start one at a time; OnStreamingChannelStarted for the current one pops the
// next. Refused and already-started types are skipped. Once the queue is empty, the optional
// transports all start together and readiness is checked.
void Client::StartNextChannelInSequence() {
    if (m_ChannelConnecting) {
        KLOG_ERROR("Client {} : StartNextChannelInSequence called while {} is still connecting", m_Id,
                   StreamTypeToString(m_ConnectingStream));
        return;
    }
    while (!m_MandatorySequence.empty()) {
        const auto type = m_MandatorySequence.front();
        m_MandatorySequence.pop_front();
        // A refused mandatory stream has no manager: readiness stops the client.
        if (m_GrantedSessions[type].count(m_Config.outputId) && !m_GrantedSessions[type][m_Config.outputId]) {
            continue;
        }
        if (IsChannelStarted(type)) {
            KLOG_INFO("Client {} : mandatory channel {} already started, skipping", m_Id, StreamTypeToString(type));
            continue;
        }
        m_ConnectingStream = type;
        m_ChannelConnecting = true;
        KLOG_INFO("Client {} : starting mandatory channel {}", m_Id, StreamTypeToString(type));
        PostRendererState(InfoOf(type).connecting, true);
        StartChannelTransport(type);
        return;
    }
    KLOG_INFO("Client {} : mandatory sequence drained, starting {} optional channel(s)", m_Id,
              m_OptionalStreams.size());
    for (const auto type : m_OptionalStreams) {
        StartChannelTransport(type);
    }
    CheckIfReady();
}

// A start event for a stream other than the one being connected only triggers a readiness check.
void Client::OnStreamingChannelStarted(StreamType type) {
    if (m_ChannelConnecting && type == m_ConnectingStream) {
        m_ChannelConnecting = false;
        StartNextChannelInSequence();
        return;
    }
    CheckIfReady();
}

// The checks run in order: all answered, no mandatory refusal (which stops the client), sequence
// finished, state CtrlChanStarting, the additional output settled, and no pending outputs. Only
// then does the client become ClientReady and post KestroClientStartedEvent.
void Client::CheckIfReady() {
    KLOG_INFO("Client {} : checking if ready", m_Id);
    if (m_State == State::Stopping || m_State == State::ClientReady) {
        return;
    }
    if (!CheckAllSessionsRegistered()) {
        KLOG_INFO("Client {} : not all streaming sessions registered yet, wait...", m_Id);
        return;
    }
    std::string refused;
    std::set<StreamType> refusedSet;
    for (const auto& [type, answers] : m_GrantedSessions) {
        auto it = answers.find(m_Config.outputId);
        // A refusal is fatal only for a type that is neither in m_OptionalStreams nor marked
        // optional in the configuration.
        if (it != answers.end() && !it->second && !m_OptionalStreams.contains(type) &&
            !m_StreamingConfig.optionalStreams.contains(type)) {
            refusedSet.insert(type);
        }
    }
    if (!refusedSet.empty()) {
        for (const auto type : refusedSet) {
            refused += (refused.empty() ? "" : ", ") + StreamTypeToString(type);
        }
        KLOG_FATAL("Client {} : Mandatory session {} not accepted, cannot move to Ready", m_Id, refused);
        Stop(CLIENT_REGISTER_SESSIONS_FAILED);
        return;
    }
    if (!m_MandatorySequence.empty() || m_ChannelConnecting) {
        KLOG_INFO("Client {} : mandatory channel sequence not complete, wait...", m_Id);
        return;
    }
    if (m_State != State::CtrlChanStarting) {
        return;
    }
    if (m_AdditionalOutput) {
        // The further output being started holds readiness until its video
        // runs or is given up.
        const auto output = *m_AdditionalOutput;
        const auto& answers = m_GrantedSessions[StreamType::VIDEO];
        const auto answer = answers.find(output);
        if (answer == answers.end()) {
            return;
        }
        // A refusal releases the wait, as does a granted output whose manager has started or does
        // not exist.
        if (answer->second) {
            auto manager = GetStreamManager(StreamType::VIDEO, output);
            if (manager && !manager->IsState(NetworkState::Started, false, "")) {
                return;
            }
        }
        m_AdditionalOutput.reset();
    }
    if (!m_PendingAdditionalStreams.empty()) {
        // The set is ordered, so the smallest pending output id starts first.
        const auto next = *m_PendingAdditionalStreams.begin();
        KLOG_INFO("Client {} : there are {} pending additional streams to start", m_Id,
                  m_PendingAdditionalStreams.size());
        // Smallest output first; it leaves the set as its registration starts
        // so that two pending outputs never keep readiness waiting for ever.
        m_PendingAdditionalStreams.erase(next);
        m_AdditionalOutput = next;
        ConfigureStreaming(next, {StreamType::AUDIO, StreamType::INPUT, StreamType::CURSOR, StreamType::MICRO,
                                   StreamType::CONTROLLER, StreamType::CLIPBOARD, StreamType::FILETRANSFER});
        return;
    }
    KLOG_INFO("Client {} : all streaming channels started", m_Id);
    ChangeState(State::ClientReady);
    // Reaching ready resets the proxy network error count and the control-channel restart count.
    m_VmpNetworkErrorCount = 0;
    m_CtrlChanRestarts = 0;
    if (!m_Config.role.IsSecondary() && m_VmProxy && m_VideoMetricsEnabled) {
        VmProxyVideoMetricsTimerStart();
    }
    Post(MakeKestroEvent(KestroClientStartedEvent{m_Id, 0}));
}

}  // namespace QOZ
