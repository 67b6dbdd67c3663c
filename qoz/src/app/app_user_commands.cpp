// The user's commands that are not about video, and the client's channel
// reports the App passes on.
#include "app/app.h"
#include "app/url_check.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Returns views of string literals, so the result stays valid after the call; a value outside the
// four cases gives "unknown".
std::string_view StreamingProfileName(StreamingProfile profile) {
    switch (profile) {
        case StreamingProfile::Undefined:
            return "Undefined";
        case StreamingProfile::Speed:
            return "Speed";
        case StreamingProfile::Reliability:
            return "Reliability";
        case StreamingProfile::Manual:
            return "Manual";
    }
    return "unknown";
}

std::string AudioCodecName(AudioCodecEnum codec) {
    static constexpr std::string_view kNames[] = {"Undefined", "Default", "Opus", "Pcm", "Flac"};
    // The enum's integer indexes the name table: 2 gives "Opus", while 7 or -1 fall outside the
    // five entries and are printed as "7" or "-1".
    const auto value = static_cast<int32_t>(codec);
    return value >= 0 && value < 5 ? std::string(kNames[value]) : std::to_string(value);
}

// The client an event names, when it is the primary one.
bool IsPrimary(const std::shared_ptr<ClientPort>& client, int32_t clientId) {
    // An empty client pointer never counts as primary, so events arriving before a client exists
    // are ignored.
    return client && client->GetId() == clientId;
}

}  // namespace

void App::HandleEvent(const KestroAppGrabKeyboardEvent& event) {
    KLOG_INFO("Grab keyboard request {} (API call)", event.grab);
    // The request always completes with 0, whatever the focus change does.
    SetOverlayKeyboardFocus(event.grab);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppGrabMouseEvent& event) {
    KLOG_INFO("Grab mouse request {} (API call)", event.grab);
    SetOverlayMouseFocus(event.grab);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppRestartEvent& event) {
    KLOG_INFO("Restart streaming requested (API call)");
    // Without a primary client the request completes with CLIENT_NOT_INITIALIZED and no restart is
    // attempted.
    if (!m_PrimaryClient) {
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    m_PrimaryClient->RestartStreaming(1);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppSetStreamingProfileEvent& event) {
    KLOG_INFO("Set streaming profile {} (API call)", StreamingProfileName(event.profile));
    if (!m_PrimaryClient) {
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    // The client's result is passed back unchanged through the completion; a negative one is
    // logged with its text.
    const int32_t result = m_PrimaryClient->SetStreamingProfile(event.profile);
    if (result < 0) {
        KLOG_INFO("Set streaming profile failed: {}", KestroErrorToStr(result));
    }
    event.completion.Complete(result);
}

void App::HandleEvent(const KestroAppSetAudioOutCodecEvent& event) {
    KLOG_INFO("Set audio out codec {} (API call)", AudioCodecName(event.codec));
    if (!m_PrimaryClient) {
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    // As with the profile, the completion carries the client's result; observers are told of the
    // requested codec before it completes.
    const int32_t result = m_PrimaryClient->SetAudioOutCodec(event.codec);
    if (result < 0) {
        KLOG_INFO("Set audio out codec failed: {}", KestroErrorToStr(result));
    }
    NotifyAudioOutCodecChanged(event.codec);
    event.completion.Complete(result);
}

void App::HandleEvent(const KestroAppRestartSentEvent& event) {
    KLOG_INFO("Restart streaming accepted on Client {}", event.clientId);
    // Reports about any client other than the primary one are ignored.
    if (!IsPrimary(m_PrimaryClient, event.clientId)) {
        return;
    }
    // The notify flag decides only whether observers hear of the restart; the client's restart
    // handler runs either way.
    if (event.notify) {
        NotifyAppRestartSent();
    }
    m_PrimaryClient->OnCtrlChanV2RestartStreaming();
}

void App::HandleEvent(const KestroAppGetVmStatsEvent& event) {
    if (!m_PrimaryClient) {
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    // Only whether the period is nonzero reaches the client; the number of seconds itself is not
    // passed.
    m_PrimaryClient->GetVmStats(event.periodSeconds != 0);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppToggleFullscreenEvent& event) {
    KLOG_INFO("Toggle fullscreen requested (API call)");
    // Reads the main window's present state and asks for the opposite, so two calls return it to
    // where it started.
    const bool full = windowManager->IsWindowFullscreen(primaryWindowId);
    SwitchFullscreen(!full, true);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppToggleMousemodeEvent& event) {
    KLOG_INFO("Toggle mouse mode requested (API call)");
    // A user's toggle while in Smart control first switches to User control and saves it, so the
    // toggle that follows is not undone by Smart control.
    if (event.userRequest && mouseControl.load() == MouseControl::Smart) {
        KLOG_INFO("User requested mouse mode change while in Smart mode, switching to User mode");
        SetAndSaveMouseControl(MouseControl::User);
    }
    ToggleMouseMode();
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppToggleOverlayEvent& event) {
    KLOG_INFO("Toggle overlay requested (API call)");
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to toggle overlay");
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    NotifyUserAction(UserAction::ToggleOverlay);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppToggleStatsOverlayEvent& event) {
    KLOG_INFO("Toggle stats overlay requested (API call)");
    NotifyUserAction(UserAction::ToggleStatsOverlay);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppSetMouseControlEvent& event) {
    KLOG_INFO("Set mouse control {} requested (API call)", MouseControlName(event.control));
    SetAndSaveMouseControl(event.control);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppSetMouseModeEvent& event) {
    KLOG_INFO("Set mouse mode {} requested (API call)", event.mouseMode);
    // Each refusal below completes with -1 rather than a named error code.
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary primaryClient to set mouse mode");
        event.completion.Complete(-1);
        return;
    }
    if (m_PrimaryClient->GetRole().IsExtraScreen()) {
        KLOG_INFO("Set mouse mode deactivated in ExtraScreen role");
        event.completion.Complete(-1);
        return;
    }
    // Only 0, 1 and 2 are cast to MouseUserState; a value of 3 or -1 is refused before the cast.
    if (event.mouseMode < 0 || event.mouseMode > 2) {
        KLOG_ERROR("Unknown mouse mode {}", event.mouseMode);
        event.completion.Complete(-1);
        return;
    }
    OnKestroUserMouseMode(static_cast<MouseUserState>(event.mouseMode), true);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAppOpenURLEvent& event) {
    // The query and fragment can carry tokens: they stay out of the log.
    KLOG_INFO("Open URL : {}", UrlForLog(event.url));
    // The check runs before the platform is asked, so a refused URL never reaches OpenUrl; a false
    // result from OpenUrl also gives OPEN_URL_FAILED.
    if (!IsOpenableUrl(event.url)) {
        KLOG_ERROR("Refusing to open a URL that is not a plain http or https address");
        event.completion.Complete(OPEN_URL_FAILED);
        return;
    }
    event.completion.Complete(platform->OpenUrl(event.url) ? 0 : OPEN_URL_FAILED);
}

void App::HandleEvent(const KestroClientChannelStatsEvent& event) {
    // Channel stats reach the client only when they name the primary client.
    if (IsPrimary(m_PrimaryClient, event.clientId)) {
        m_PrimaryClient->OnChannelStats(event.report);
    }
}

void App::HandleEvent(const KestroInputNotifyEvent& event) {
    if (IsPrimary(m_PrimaryClient, event.clientId)) {
        m_PrimaryClient->OnInputChannelNotification(event.notification);
    }
}

void App::HandleEvent(const KestroAudioInNotifyEvent& event) {
    if (IsPrimary(m_PrimaryClient, event.clientId)) {
        m_PrimaryClient->OnAudioInChannelNotification(event.notification);
    }
}

void App::HandleEvent(const KestroAudioOutNotifyEvent& event) {
    if (!IsPrimary(m_PrimaryClient, event.clientId)) {
        return;
    }
    // When the client is in state 3 and the notification is 1, the window showing the client's
    // output is marked as having video before the client handles the notification.
    constexpr int32_t kReconfiguringStreaming = 3;
    if (m_PrimaryClient->GetState() == kReconfiguringStreaming && event.notification == 1) {
        NotifyVideoAvailable(FindWindowOfOutput(event.clientId, m_PrimaryClient->GetConfig().outputId), true);
    }
    m_PrimaryClient->OnAudioOutChannelNotification(event.notification);
}

void App::HandleEvent(const KestroClientRequireRestartEvent& event) {
    if (!IsPrimary(m_PrimaryClient, event.clientId)) {
        return;
    }
    // Unlike the restart-sent event there is no notify flag here: observers are always told before
    // the client's restart handler runs.
    NotifyAppRestartSent();
    m_PrimaryClient->OnCtrlChanV2RestartStreaming();
}

void App::HandleEvent(const KestroClientStreamingProfileChangedEvent& event) {
    // No client id is compared here: any change while a primary client exists notifies observers,
    // restarts streaming, then recomputes the capabilities after the restart call.
    if (!m_PrimaryClient) {
        return;
    }
    NotifyStreamingProfileChanged(event.profile);
    m_PrimaryClient->RestartStreaming(1);
    NotifyCapabilitiesChanged(ComputeCapabilities());
}

}  // namespace QOZ
