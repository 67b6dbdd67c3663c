// The client's life events, the network-quality and traceroute follow-up,
// dynamic bitrate, shortcuts, the renderer requests and the debug view.
#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// After a quality swing between great and laggy, wait this long before a
// traceroute: a swing that comes back sooner needs none.
constexpr int64_t kNetworkTracerouteDelayMs = 5000;
// A traceroute not forced is skipped when one ran this recently (seconds).
constexpr uint32_t kTracerouteMinIntervalSeconds = 300;

using NetState = VideoNetworkNotifications::State;

}  // namespace

void App::HandleEvent(const KestroClientStartedEvent& event) {
    // Only a mismatched id is rejected. With no primary client the event is still handled.
    if (m_PrimaryClient && m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Received a client started for another client than the primary ({} vs {})", event.clientId,
                   m_PrimaryClient->GetId());
        return;
    }
    DumpClientWindowTopology();
    NotifyClientStarted(event.clientId);
    // The first picture may have been shown before the last channel started.
    MoveToReadyIfPossible();
    // The keyboard flush sends the local lock-key states to the newly started client.
    FlushKeyboard();
}

void App::HandleEvent(const KestroClientChannelManagerConnectedEvent& event) {
    // These client handlers reject the event when there is no primary client at all, unlike the
    // started handler.
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Received a channel manager connected event for another client ({})", event.clientId);
        return;
    }
    KLOG_INFO("Client {} channels connected", event.clientId);
    m_PrimaryClient->OnChannelManagerConnected();
}

void App::HandleEvent(const KestroClientChannelManagerFailedToConnectEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Received a channel manager failed to connect event for another client ({})", event.clientId);
        return;
    }
    KLOG_ERROR("Client {} channels failed to connect: {}", event.clientId, event.error);
    m_PrimaryClient->OnChannelManagerFailedToConnect(event.error);
}

void App::HandleEvent(const KestroClientFeaturesKnownEvent&) {
    if (m_PrimaryClient) {
        NotifyCapabilitiesChanged(ComputeCapabilities());
    }
}

void App::HandleEvent(const KestroUserBitrateAppliedEvent& event) {
    uint32_t bitrate = event.bitrate;
    KLOG_INFO("User bitrate {} applied", bitrate);
    // The warning logs the requested value. Observers receive the clamped bitrate together with
    // the untouched result code.
    if (bitrate > kMaxBitrate) {
        KLOG_WARN("Bitrate > {}", bitrate);
        bitrate = kMaxBitrate;
    }
    NotifyUserBitrateApplied(bitrate, event.result);
}

void App::HandleEvent(const KestroUserCodecAppliedEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Received a user codec applied event for another client ({})", event.clientId);
        return;
    }
    // Only a zero result updates wantedPipeline and the client. Observers are told in every case,
    // with the result.
    if (event.result == 0) {
        wantedPipeline.codec = event.codec;
        m_PrimaryClient->SetUserVideoCodec(event.codec);
    }
    NotifyUserCodecApplied(event.codec, event.result);
}

void App::HandleEvent(const KestroNetworkNotificationStateChangedEvent& event) {
    // The transition is logged before the client check, so events for other clients are still
    // recorded.
    KLOG_INFO("Network state changed from {} to {}", static_cast<int32_t>(event.previous),
              static_cast<int32_t>(event.current));
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Received a network notification state changed for another client ({})", event.clientId);
        return;
    }
    // Only the state of the output shown in the primary window counts. Other outputs are ignored
    // silently.
    if (FindWindowOfOutput(event.clientId, m_PrimaryClient->GetConfig().outputId) != primaryWindowId) {
        return;
    }
    networkState = event.current;
    m_PrimaryClient->SetNetworkState(event.current);
    NotifyNetworkState(event.current);
    // A swing that returns to its starting state cancels the pending traceroute. For example,
    // Great to Laggy arms the timer with reference Great. Laggy to Great within 5000 ms matches
    // that reference, so the timer is killed.
    if (networkTracerouteTimer != -1 && event.current == tracerouteReferenceState) {
        windowManager->KillTimer(std::exchange(networkTracerouteTimer, -1));
        KLOG_INFO("Network state changed, but traceroute not needed");
        return;
    }
    // Only direct moves between kGreat and kLaggy arm a traceroute. Any other transition does not.
    const bool swing = (event.previous == NetState::kLaggy && event.current == NetState::kGreat) ||
                       (event.previous == NetState::kGreat && event.current == NetState::kLaggy);
    if (!swing) {
        KLOG_INFO("Network state changed, but traceroute not needed");
        return;
    }
    // The reference is the state before the swing. Returning to it cancels the timer, as above.
    tracerouteReferenceState = event.previous;
    const std::weak_ptr<App> weakApp = WeakSelf();
    const NetState current = event.current;
    // The previous timer is killed before a new one is set, so a second swing restarts the full
    // delay.
    windowManager->KillTimer(networkTracerouteTimer);
    networkTracerouteTimer = windowManager->SetTimer(
        [weakApp, current] {
            if (const auto app = weakApp.lock()) {
                app->StartTraceroute(false);
                app->networkTracerouteTimer = -1;
                app->tracerouteReferenceState = current;
            }
            return TimerRet::Stop;
        },
        kNetworkTracerouteDelayMs, false);
}

void App::StartTraceroute(bool forced) {
    if (!forced) {
        // Both latencies are set to -1 when a traceroute starts. Two negative values mean no
        // result has come back yet.
        if (boxLatencyMs < 0 && serverLatencyMs < 0) {
            KLOG_INFO("Traceroute not done yet, skipping");
            return;
        }
        // A lastTracerouteTime of 0 counts as never. Otherwise, with a last run at 1000 and
        // clock() at 1200, the gap of 200 is under 300 and the run is skipped.
        if (lastTracerouteTime != 0 && clock() - lastTracerouteTime < kTracerouteMinIntervalSeconds) {
            KLOG_INFO("Traceroute already done recently, skipping");
            return;
        }
    }
    if (!tracerouteUpdater) {
        return;
    }
    KLOG_INFO("Start new traceroute");
    // The running periodic update is cancelled before a new one starts, so only the latest timer
    // id is kept.
    tracerouteUpdater->KillPeriodicTracerouteUpdate(tracerouteTimer);
    tracerouteTimer = tracerouteUpdater->PeriodicTracerouteUpdate(kTraceroutePeriodSeconds, tracerouteHost);
}

void App::HandleEvent(const KestroNetworkTracerouteStartedEvent& event) {
    KLOG_INFO("Traceroute started");
    // Resetting to -1 marks the latencies as unknown until an update arrives. Observers receive
    // the same -1 values.
    boxLatencyMs = -1.0;
    serverLatencyMs = -1.0;
    lastTracerouteTime = event.time;
    NotifyPingUpdated(-1.0, -1.0, event.time);
}

void App::HandleEvent(const KestroNetworkTracerouteUpdateEvent& event) {
    // The metric is sent only when the factory supplies a sender.
    if (const auto sender = factory->MetricSender()) {
        sender("network_traceroute", 2,
               {{"result", event.result},
                {"first_hop_average_latency_ms", event.firstHopMs},
                {"last_hop_average_latency_ms", event.lastHopMs}});
    }
    KLOG_INFO("Traceroute update received : {}ms to box, {}ms to server at {}", event.firstHopMs, event.lastHopMs,
              event.time);
    boxLatencyMs = event.firstHopMs;
    serverLatencyMs = event.lastHopMs;
    lastTracerouteTime = event.time;
    NotifyPingUpdated(event.firstHopMs, event.lastHopMs, event.time);
}

void App::HandleEvent(const KestroNetworkForceTracerouteEvent& event) {
    KLOG_INFO("Force traceroute requested (API call)");
    // A forced traceroute needs a host and completes with -1 without one. Otherwise it completes
    // with 0, even when StartTraceroute returns early.
    if (tracerouteHost.empty()) {
        event.completion.Complete(-1);
        return;
    }
    StartTraceroute(true);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroDynamicBitrateStateChangedEvent& event) {
    NotifyDynamicBitrateStateChanged(event.enabled, event.active);
}

void App::HandleEvent(const KestroDynamicBitrateToggleEvent& event) {
    if (!m_PrimaryClient) {
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    // The client's own result is passed back as the completion.
    event.completion.Complete(m_PrimaryClient->SetDynamicBitrate());
}

void App::HandleEvent(const KestroDynamicBitrateSetBitrateEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Trying to set bitrate on an other client than primary ({} vs {})", event.clientId,
                   m_PrimaryClient ? m_PrimaryClient->GetId() : -1);
        event.completion.Complete(CLIENT_UNKNOWN);
        return;
    }
    m_PrimaryClient->SetBitrate(event.bitrate, {});
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroShortcutAddGamepadEvent& event) {
    // The completion carries POINTER_NULL when either the manager or the shortcut is missing;
    // otherwise it carries Add's result.
    event.completion.Complete(shortcutManager && event.shortcut ? shortcutManager->Add(event.shortcut)
                                                                : POINTER_NULL);
}

void App::HandleEvent(const KestroShortcutAddKeyboardEvent& event) {
    event.completion.Complete(shortcutManager && event.shortcut ? shortcutManager->Add(event.shortcut)
                                                                : POINTER_NULL);
}

void App::HandleEvent(const KestroShortcutRemoveEvent& event) {
    // The completion is 1 when a shortcut was removed, and 0 when none matched or there is no
    // manager.
    event.completion.Complete(shortcutManager && shortcutManager->Remove(event.shortcutId) ? 1 : 0);
}

void App::HandleEvent(const KestroShortcutClearEvent& event) {
    if (shortcutManager) {
        shortcutManager->Clear();
    }
    // Clearing completes with 0 even without a manager.
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroVideoRendererRequestedEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    const int32_t window = FindWindowOfOutput(event.clientId, event.outputId);
    if (window == -1) {
        // The logged stream id is the client id shifted left by 8 with the output id ORed in. For
        // example, client 3 with output 1 gives 301.
        KLOG_FATAL("Renderer requested but no window found for streamId {:x}",
                   (m_PrimaryClient->GetId() << 8) | event.outputId);
        return;
    }
    // A renderer already attached to the window is reused. Otherwise one is created and taken from
    // that window's rendering engine.
    std::shared_ptr<VideoRenderer> renderer = platform->getRenderer(window);
    if (!renderer) {
        if (CreateRenderer(window)) {
            renderer = renderingEngines[window]->GetRenderer();
        }
    }
    if (!renderer) {
        KLOG_FATAL("Failed to create renderer for client {}", m_PrimaryClient->GetId());
        return;
    }
    m_PrimaryClient->OnRendererAvailable(renderer, event.outputId);
}

void App::HandleEvent(const KestroAppStartDebugInfoEvent&) {
    if (m_PrimaryClient) {
        // Both debug handlers do nothing without a client, and the flag is left unchanged in that
        // case.
        debugInfoEnabled = true;
        m_PrimaryClient->GetVmStats(true);
    }
}

void App::HandleEvent(const KestroAppStopDebugInfoEvent&) {
    if (m_PrimaryClient) {
        debugInfoEnabled = false;
        m_PrimaryClient->GetVmStats(false);
    }
}

}  // namespace QOZ
