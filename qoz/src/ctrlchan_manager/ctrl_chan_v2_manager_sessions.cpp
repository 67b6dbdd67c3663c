// Streaming-session registration: the requests and the table of sessions.
#include <utility>
#include <vector>

#include "ctrlchan_manager/ctrl_chan_v2_manager.h"
#include "ctrlchanv2/control_requests.h"
#include "ctrlchanv2/register_session_conversion.h"
#include "errors/kestro_error_codes.h"
#include "events/kestro_event.h"
#include "logger/logger.h"

namespace QOZ {

// An enum value outside the listed cases falls back to its number, for example "7".
std::string StreamingSessionStateName(CtrlChanV2Manager::SessionState state) {
    switch (state) {
        case CtrlChanV2Manager::SessionState::WaitingRegistration: return "WaitingRegistration";
        case CtrlChanV2Manager::SessionState::Cancelling: return "Cancelling";
        case CtrlChanV2Manager::SessionState::Registered: return "Registered";
        case CtrlChanV2Manager::SessionState::WaitingUnregistration: return "WaitingUnregistration";
        case CtrlChanV2Manager::SessionState::Unregistered: return "Unregistered";
    }
    return std::to_string(static_cast<std::int32_t>(state));
}

namespace {

// When StreamTypeToString returns an empty string, the numeric value of the type is used instead.
std::string Name(StreamType type) {
    const std::string name = StreamTypeToString(type);
    return name.empty() ? std::to_string(static_cast<std::int32_t>(type)) : name;
}

const char* YesNo(bool value) {
    return value ? "yes" : "no";
}

}  // namespace

// ------------------------------------------------------------------- table

bool CtrlChanV2Manager::AddStreamingSession(StreamType type, std::uint8_t output) {
    // operator[] creates the type's inner map on first use. A second session for the same type and
    // output is refused with false, and the existing one is kept.
    std::lock_guard lock(m_Mutex);
    auto& outputs = m_StreamingSessions[type];
    if (outputs.count(output) != 0) {
        KLOG_ERROR("Unable to create {}-{}: already exist", Name(type), output);
        return false;
    }
    outputs.emplace(output, std::make_shared<StreamingSession>());
    return true;
}

// Returns the shared session, so callers can still use it after the lock is released. A missing
// session gives nullptr, and quiet suppresses the error log. Callers such as
// GetStreamingSessionState and OnRegisterReply already hold m_Mutex when they call this, so the
// lock here is taken re-entrantly.
std::shared_ptr<CtrlChanV2Manager::StreamingSession> CtrlChanV2Manager::GetStreamingSession(StreamType type,
                                                                                            std::uint8_t output,
                                                                                            bool quiet) const {
    std::lock_guard lock(m_Mutex);
    const auto byType = m_StreamingSessions.find(type);
    if (byType != m_StreamingSessions.end()) {
        const auto byOutput = byType->second.find(output);
        if (byOutput != byType->second.end()) {
            return byOutput->second;
        }
    }
    if (!quiet) {
        KLOG_ERROR("Unable to find {}-{}", Name(type), output);
    }
    return nullptr;
}

// A missing session reads as Unregistered. The lookup is quiet, so only this function's own error
// line is logged.
CtrlChanV2Manager::SessionState CtrlChanV2Manager::GetStreamingSessionState(StreamType type,
                                                                           std::uint8_t output) const {
    std::lock_guard lock(m_Mutex);
    auto session = GetStreamingSession(type, output, true);
    if (!session) {
        KLOG_ERROR("Unable to get {}-{} streaming session state (default to {})", Name(type), output,
                   StreamingSessionStateName(SessionState::Unregistered));
        return SessionState::Unregistered;
    }
    return session->state;
}

// A missing session returns false. Because the lookup is not quiet, two error lines are logged.
bool CtrlChanV2Manager::UpdateStreamingSessionState(StreamType type, std::uint8_t output, SessionState state) {
    std::lock_guard lock(m_Mutex);
    auto session = GetStreamingSession(type, output, false);
    if (!session) {
        KLOG_ERROR("Unable to update {}-{} streaming session state", Name(type), output);
        return false;
    }
    session->state = state;
    return true;
}

// The stored id is what SetVideoBitrate, SetVideoFramerate and UnregisterStreaming check before
// they send anything for a session.
bool CtrlChanV2Manager::UpdateStreamingSessionId(StreamType type, std::uint8_t output, std::uint32_t id) {
    std::lock_guard lock(m_Mutex);
    auto session = GetStreamingSession(type, output, false);
    if (!session) {
        KLOG_ERROR("Unable to update {}-{} streaming session id", Name(type), output);
        return false;
    }
    session->sessionId = id;
    return true;
}

// Returns whether a session was erased. When the last output of a type goes, the type entry goes
// too. A later find on that type then fails, and the video setters return
// CTRLCHAN_SESSION_NOT_STARTED.
bool CtrlChanV2Manager::RemoveStreamingSession(StreamType type, std::uint8_t output) {
    std::lock_guard lock(m_Mutex);
    const auto byType = m_StreamingSessions.find(type);
    if (byType == m_StreamingSessions.end()) {
        return false;
    }
    const bool removed = byType->second.erase(output) != 0;
    if (byType->second.empty()) {
        m_StreamingSessions.erase(byType);
    }
    return removed;
}

// Each stream type adds at most one. For example, video and audio sessions on output 0 give 2.
std::uint32_t CtrlChanV2Manager::GetStreamingSessionCount(std::uint8_t output) const {
    std::lock_guard lock(m_Mutex);
    std::uint32_t count = 0;
    for (const auto& [type, outputs] : m_StreamingSessions) {
        count += outputs.count(output) != 0 ? 1 : 0;
    }
    return count;
}

// Same count as above, limited to sessions in the given state.
std::uint32_t CtrlChanV2Manager::GetStreamingSessionCount(SessionState state, std::uint8_t output) const {
    std::lock_guard lock(m_Mutex);
    std::uint32_t count = 0;
    for (const auto& [type, outputs] : m_StreamingSessions) {
        const auto found = outputs.find(output);
        count += found != outputs.end() && found->second->state == state ? 1 : 0;
    }
    return count;
}

// Only WaitingRegistration sessions change. When their grant arrives, OnRegisterReply sees
// Cancelling and unregisters instead of reporting success.
void CtrlChanV2Manager::CancelWaitingRegistrationStreamingSessions() {
    std::lock_guard lock(m_Mutex);
    for (auto& [type, outputs] : m_StreamingSessions) {
        for (auto& [output, session] : outputs) {
            if (session->state == SessionState::WaitingRegistration) {
                session->state = SessionState::Cancelling;
            }
        }
    }
}

// Same as above, limited to one output across all stream types.
void CtrlChanV2Manager::CancelWaitingRegistrationStreamingSessions(std::uint8_t output) {
    std::lock_guard lock(m_Mutex);
    for (auto& [type, outputs] : m_StreamingSessions) {
        const auto found = outputs.find(output);
        if (found != outputs.end() && found->second->state == SessionState::WaitingRegistration) {
            found->second->state = SessionState::Cancelling;
        }
    }
}

// ------------------------------------------------------------ registration

std::int32_t CtrlChanV2Manager::RegisterStreaming(const ControlSession& session, StreamType type,
                                                  std::uint8_t output, const RegisterHandler& handler) {
    // The caller awaits the grant: refuse rather than stay silent.
    if (const std::int32_t check = CheckReady(); check != 0) {
        // A CheckReady result of 1 becomes CTRLCHAN_AUTH_FAILED. The table is untouched and
        // nothing is sent.
        return check == 1 ? CTRLCHAN_AUTH_FAILED : check;
    }
    auto message = Channel()->CreateMessage();
    FillRegisterSession(*message->mutable_request()->mutable_registersession(), session, output);
    if (session.video.present) {
        const auto& video = session.video;
        KLOG_INFO(
            "Requesting {}-{} video streaming session: {}x{}@{}fps, max bitrate: {}Mbps, codec: {}, cursor merged: "
            "{}, high color fidelity: {}, hdr: {}, vr: {}",
            Name(type), output, video.width, video.height, video.frameRate,
            static_cast<double>(video.maxBitrate) / 1000000.0, static_cast<int>(video.codec),
            YesNo(video.cursorMerged), YesNo(video.highColorFidelity), YesNo(video.hdr), YesNo(video.vr));
    }
    // A duplicate type and output returns the plain value 1, and no request goes out.
    if (!AddStreamingSession(type, output)) {
        return 1;
    }
    // Both callbacks hold only a weak pointer, so replies that arrive after the manager is
    // destroyed are dropped, handler included.
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    auto task = std::make_unique<RegisterSessionControlTask>(
        std::move(message),
        [weak, type, output, handler](const ControlSession& reply) {
            if (auto self = weak.lock()) {
                self->OnRegisterReply(type, output, handler, reply);
            }
        },
        [weak, type, output, handler](std::int32_t code) {
            if (auto self = weak.lock()) {
                self->OnRegisterFailed(type, output, handler, code);
            }
        });
    // A failed Send erases the entry that was just added, so the same type and output can be
    // registered again.
    const std::int32_t sent = Send(std::move(task));
    if (sent != 0) {
        RemoveStreamingSession(type, output);
    }
    return sent;
}

// Each part present in the reply is applied under its own stream type and the output it carries. A
// granted part stores its session id, and a refused part is removed from the table. Outputs above
// 255 are truncated by the cast.
void CtrlChanV2Manager::OnRegisterStreamingReply(const ControlSession& reply) {
    const auto apply = [this](const ControlSession::BaseSession& part, StreamType type) {
        if (!part.present) {
            return;
        }
        const auto output = static_cast<std::uint8_t>(part.output);
        if (part.granted) {
            UpdateStreamingSessionId(type, output, part.sessionId);
        } else {
            KLOG_INFO("{}-{} streaming session not granted by the server, removing it ...", Name(type), output);
            RemoveStreamingSession(type, output);
        }
    };
    apply(reply.video, StreamType::VIDEO);
    apply(reply.audio, StreamType::AUDIO);
    apply(reply.input, StreamType::INPUT);
    apply(reply.cursor, StreamType::CURSOR);
    apply(reply.micro, StreamType::MICRO);
    apply(reply.gamepad, StreamType::CONTROLLER);
    apply(reply.clipboard, StreamType::CLIPBOARD);
    apply(reply.fileTransfer, StreamType::FILETRANSFER);
}

// The reply is applied first, so a refused session is already gone when its state is checked here.
// In that case nothing is marked, but the event and the handler still report code 0.
void CtrlChanV2Manager::OnRegisterReply(StreamType type, std::uint8_t output, const RegisterHandler& handler,
                                        const ControlSession& reply) {
    OnRegisterStreamingReply(reply);
    bool cancelled = false;
    {
        std::lock_guard lock(m_Mutex);
        if (auto session = GetStreamingSession(type, output, true)) {
            if (session->state == SessionState::Cancelling) {
                cancelled = true;
            } else {
                session->state = SessionState::Registered;
            }
        }
    }
    // UnregisterStreaming runs after the lock is released and returns early, so neither the event
    // nor the handler fires for a cancelled session.
    if (cancelled) {
        KLOG_INFO("Unregister canceled {}-{} session", Name(type), output);
        UnregisterStreaming(type, output);
        return;
    }
    Post(MakeKestroEvent(KestroCtrlChanV2RegisteredEvent{m_ClientId, reply, type, output, 0}));
    if (handler) {
        handler(reply, 0);
    }
}

// The table entry is removed before the handler runs, and the handler gets an empty ControlSession
// with the error code.
void CtrlChanV2Manager::OnRegisterFailed(StreamType type, std::uint8_t output, const RegisterHandler& handler,
                                         int code) {
    KLOG_ERROR("Client {} : registration of {}-{} failed: {}", m_ClientId, Name(type), output,
               KestroErrorToStr(code));
    RemoveStreamingSession(type, output);
    if (handler) {
        handler(ControlSession{}, code);
    }
}

// When CheckReady fails, the session is dropped locally without contacting the streamer, and a
// result of 1 returns 0.
std::int32_t CtrlChanV2Manager::UnregisterStreaming(StreamType type, std::uint8_t output) {
    if (const std::int32_t check = CheckReady(); check != 0) {
        RemoveStreamingSession(type, output);
        return check == 1 ? 0 : check;
    }
    std::optional<std::uint32_t> sessionId;
    {
        std::lock_guard lock(m_Mutex);
        auto session = GetStreamingSession(type, output, false);
        if (!session) {
            KLOG_ERROR("Cannot unregister {}-{} streaming session : not found", Name(type), output);
            return OBJECT_NOT_FOUND;
        }
        if (!session->sessionId) {
            // Nothing granted yet, so nothing to name: the grant, when it
            // comes, is undone by the cancelled-registration path.
            KLOG_WARN("Unable to find session id for {} streaming session", Name(type));
            // Only a session still waiting for its grant is deferred. In other states without an
            // id, the request goes on to FillUnregisterSession with an empty id.
            if (session->state == SessionState::WaitingRegistration) {
                session->state = SessionState::Cancelling;
                return 0;
            }
        }
        sessionId = session->sessionId;
    }
    auto message = Channel()->CreateMessage();
    // A rejected request removes the entry and returns APP_INVALID_ARGUMENTS.
    if (!FillUnregisterSession(*message->mutable_request(), type, sessionId, output)) {
        RemoveStreamingSession(type, output);
        return APP_INVALID_ARGUMENTS;
    }
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    auto task = std::make_unique<UnregisterSessionControlTask>(
        std::move(message),
        [weak](const std::vector<UnregisteredStream>& streams) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            for (const UnregisteredStream& stream : streams) {
                KLOG_INFO("control chan : unregistered {}-{} streaming session ({})", Name(stream.type), stream.index,
                          stream.sessionId);
                self->UpdateStreamingSessionState(stream.type, stream.index, SessionState::Unregistered);
                self->Post(MakeKestroEvent(
                    KestroCtrlChanV2UnregisteredEvent{self->m_ClientId, stream.index, stream.type, stream.sessionId}));
            }
        },
        [weak, type, output](std::int32_t code) {
            if (auto self = weak.lock()) {
                // The streamer never confirmed: forget the session so that
                // neither a stop nor a new registration waits for it.
                self->RemoveStreamingSession(type, output);
                self->FailureEvent(ControlRequestKind::UnregisterSession)(code);
            }
        },
        *sessionId, output);
    KLOG_INFO("Requesting to unregister {}-{} streaming session", Name(type), output);
    // Marked first: on the engine thread the reply handlers may run before
    // SendTask returns.
    UpdateStreamingSessionState(type, output, SessionState::WaitingUnregistration);
    // A failed Send removes the entry, which replaces the WaitingUnregistration mark set just
    // above.
    const std::int32_t sent = Send(std::move(task));
    if (sent != 0) {
        RemoveStreamingSession(type, output);
    }
    return sent;
}

void CtrlChanV2Manager::OnUnregisterStreamingReply(StreamType type, std::uint8_t output) {
    KLOG_INFO("Successfully unregistered {}-{} streaming session", Name(type), output);
    RemoveStreamingSession(type, output);
}

// A non-zero code from CheckChannelStarted is passed through. Without an authentication result,
// the call does nothing and returns 0.
std::int32_t CtrlChanV2Manager::UnregisterAllStreaming() {
    if (const std::int32_t check = CheckChannelStarted(); check != 0) {
        return check;
    }
    if (!HasAuthenticationResult()) {
        return 0;
    }
    // The keys are copied under the lock first, because UnregisterStreaming can erase entries and
    // would otherwise break the iteration.
    std::vector<std::pair<StreamType, std::uint8_t>> keys;
    {
        std::lock_guard lock(m_Mutex);
        for (const auto& [type, outputs] : m_StreamingSessions) {
            for (const auto& [output, session] : outputs) {
                keys.emplace_back(type, output);
            }
        }
    }
    // Each unregistration's own result is ignored, and the function returns 0 once the loop ends.
    for (const auto& [type, output] : keys) {
        UnregisterStreaming(type, output);
    }
    return 0;
}

}  // namespace QOZ
