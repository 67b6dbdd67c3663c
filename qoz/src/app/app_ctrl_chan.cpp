// The control channel's reports: handed to the primary client, with the
// observers told of what concerns them.
#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "state_monitor/state_monitor.h"

namespace QOZ {

namespace {

// Forwards to the client and logs a refusal under the client operation's
// name; the result.
template <typename Event>
int32_t ForwardLogged(const std::shared_ptr<ClientPort>& client, const Event& event, std::string_view name) {
    // A negative return from Forward counts as a refusal and is logged with its error text; zero
    // or a positive value is returned unchanged for the caller to test.
    const int32_t result = client->Forward(event);
    if (result < 0) {
        KLOG_WARN("{} failed with ret {}({})", name, result, KestroErrorToStr(result));
    }
    return result;
}

}  // namespace

// Observers hear of a started channel only when the forward succeeded and the notification value
// is exactly 1. Any other value reaches the client alone, and nothing happens at all without a
// primary client.
void App::HandleEvent(const KestroCtrlChanV2NotifyEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    if (ForwardLogged(m_PrimaryClient, event, "OnCtrlChanV2Notification") >= 0 && event.notification == 1) {
        const int32_t clientId = event.clientId;
        NotifyObservers([clientId](Observer& observer) { observer.OnCtrlChanStarted(clientId); });
    }
}

void App::HandleEvent(const KestroCtrlChanV2NotifyVREvent& event) {
    NotifyVRNotification(event.notification);
}

// The crash handler records the version before the client check, so the version is kept even with
// no primary client or a different client id. Only a matching primary client gets the event.
void App::HandleEvent(const KestroCtrlChanV2VersionEvent& event) {
    factory->CrashHandler().SetCtrlChanVersion(event.major, event.minor, event.patch);
    if (m_PrimaryClient && m_PrimaryClient->GetId() == event.clientId) {
        ForwardLogged(m_PrimaryClient, event, "OnCtrlChanV2Version");
    }
}

void App::HandleEvent(const KestroCtrlChanV2AuthEvent& event) {
    if (m_PrimaryClient) {
        ForwardLogged(m_PrimaryClient, event, "OnCtrlChanV2Auth");
    }
}

void App::HandleEvent(const KestroCtrlChanV2EncryptEvent& event) {
    if (m_PrimaryClient) {
        ForwardLogged(m_PrimaryClient, event, "OnCtrlChanV2Encrypt");
    }
}

// Each step depends on the one before it: no client means nothing happens, and a refused forward
// means no stats polling.
void App::HandleEvent(const KestroCtrlChanV2RegisteredEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    if (ForwardLogged(m_PrimaryClient, event, "OnCtrlChanV2SessionRegistered") < 0) {
        return;
    }
    // Polling of VM stats starts only for a video stream registered by the primary client itself;
    // other stream types or client ids only get the forward.
    if (event.streamType == StreamType::VIDEO && m_PrimaryClient->GetId() == event.clientId) {
        KLOG_INFO("Start getting VM Stats on primary client until we get the signal for the first frame decoded");
        m_PrimaryClient->GetVmStats(true);
    }
}

// Stats reach the observers and the debug info even without a primary client, because this handler
// never checks one.
void App::HandleEvent(const KestroCtrlChanV2StatsEvent& event) {
    NotifyVmStats(event.stats);
    const auto& video = event.stats.video;
    if (debugInfoEnabled) {
        KLOG_INFO(
            "VM Stats - Video: acquisition_fps_proxy={} encoding_fps_proxy={} bitrate={} packet_loss={} "
            "acquisition_delay={} encoding_delay={} total_data_sent={}",
            video.acquisition_fps_proxy, video.encoding_fps_proxy, video.bitrate, video.packet_loss,
            video.acquisition_delay, video.encoding_delay, video.total_data_sent);
    }
    // Only ping and packet loss are refreshed here; every other debugInfo field keeps its last
    // value when NotifyDebugInfo sends the whole structure.
    debugInfo.ping = event.stats.general.ping;
    debugInfo.packetLoss = event.stats.general.packet_loss;
    NotifyDebugInfo(debugInfo);
}

// The forward's result is discarded here, unlike the ForwardLogged paths above, so a refusal
// leaves no log line.
void App::HandleEvent(const KestroCtrlChanV2UnregisteredEvent& event) {
    if (m_PrimaryClient) {
        m_PrimaryClient->Forward(event);
    }
}

void App::HandleEvent(const KestroCtrlChanV2RestartSessionEvent& event) {
    if (m_PrimaryClient) {
        m_PrimaryClient->Forward(event);
    }
}

// When no screen is found for the client and output, screen id 0 is reported. The status goes to
// observers before the client receives the event.
void App::HandleEvent(const KestroCtrlChanV2DisplayConfigSetEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    const uint64_t screen = GetScreenID(event.clientId, event.outputId).value_or(0);
    NotifyDisplayConfigStatus(event.status, screen);
    m_PrimaryClient->Forward(event);
}

// The handler acts only for the primary client's own id, and only when that client's role is main
// screen or secondary.
void App::HandleEvent(const KestroCtrlChanV2RatesChangedEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        return;
    }
    const ClientRole role = m_PrimaryClient->GetRole();
    if (!role.IsMainScreen() && !role.IsSecondary()) {
        return;
    }
    // Each setter runs only when its value differs from the client's current one. Observers are
    // told of the bitrate even when nothing changed.
    if (m_PrimaryClient->GetTotalBitrate() != event.bitrate) {
        m_PrimaryClient->OnCtrlChanV2BitrateChanged(0, event.bitrate);
    }
    if (!(m_PrimaryClient->GetFramerate() == event.frameRate)) {
        m_PrimaryClient->OnCtrlChanV2FramerateChanged(event.frameRate);
    }
    NotifyBitrateChanged(event.bitrate);
}

void App::HandleEvent(const KestroCtrlChanV2InitVRStatusEvent& event) {
    if (m_PrimaryClient) {
        m_PrimaryClient->Forward(event);
    }
}

void App::HandleEvent(const KestroCtrlChanV2RequestFileTransferEvent& event) {
    // A CHANNEL_INVALID result is only logged; any other result, including other errors, passes
    // silently.
    if (m_PrimaryClient && m_PrimaryClient->Forward(event) == CHANNEL_INVALID) {
        KLOG_WARN("Received file transfer request from m_PrimaryClient {} but no channel is available.",
                  m_PrimaryClient->GetId());
    }
}

}  // namespace QOZ
