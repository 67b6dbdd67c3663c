// The end of the application: StopAll saves, reports the exit code once and
// stops every component once; the handlers of this file turn shutdown
// requests, renderer time-outs (with a connection diagnosis) and the quit
// event into the quit path.
#include "app/app.h"
#include "app/exit_codes.h"
#include "comchan/com_chan_interface.h"
#include "core/base_engine.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "state_monitor/state_monitor.h"

namespace QOZ {

namespace {

// The control channel listens on this port plus the session's offset.
constexpr int kControlChannelBasePort = 7011;
// Each family's connection test gives up after this long.
constexpr int64_t kConnectionTestTimeoutMs = 2000;

// Log text for one family's probe result; an empty optional means that family was not probed
// because the host did not resolve to it.
std::string DescribeResult(const std::optional<ConnectionTester::TestResult>& result) {
    if (!result) {
        return "skipped (not in DNS)";
    }
    return fmt::format("{} ({})", ConnectionTester::ToString(result->status), result->message);
}

// A family that was not probed counts as good, so only a real failing result can blame that
// family.
bool IsGood(const std::optional<ConnectionTester::TestResult>& result) {
    return !result || result->status == ConnectionTester::TestResult::Status::Success;
}

}  // namespace

// StopAll saves the window frame and gamepad mode, then reports the exit code. Next it releases
// streaming, the overlay, the engine, the renderers and the windows, followed by stats and
// traceroute. After that it stores Stopped and tells observers. The crash handler cleanup and the
// channel stop come last.
int32_t App::StopAll() {
    if (stopped) {
        KLOG_INFO("Application already stopped");
        return 0;
    }
    // Set before any step, so any call made during or after the teardown returns at once with 0.
    stopped = true;
    const uint8_t outputId = options->OutputId();

    if (windowManager && primaryWindowId != -1) {
        (void)windowManager->GetWindowScreen(primaryWindowId);
        WindowFrame frame = windowManager->GetWindowFrame(primaryWindowId);
        // The last remembered window mode replaces the frame's current state, so the frame reopens
        // in that mode; Undefined keeps the frame's own state.
        if (lastWindowMode != WindowState::Undefined) {
            frame.setState(lastWindowMode);
        }
        // Nothing is saved in display safe mode; start-up clears the saved frames in that mode
        // anyway.
        if (rendererCapabilities->restoreWindowFrames && !options->display_safe_mode && frame.isValid()) {
            KLOG_INFO("Save last primary window position {}", frame.toString());
            Settings settings;
            settings.setWindowFrames(frame, outputId);
        }
    }
    {
        KLOG_INFO("save last gamepad compatibility mode {}", gamepadCompatibilityMode ? "enabled" : "disabled");
        Settings settings;
        settings.setGamepadCompatibilityMode(gamepadCompatibilityMode);
    }
    if (m_PrimaryClient) {
        debugInfoEnabled = false;
        m_PrimaryClient->GetVmStats(false);
    }

    // quitCode was set by OnKestroQuit or FailStartup. Its mapped exit code is reported on the
    // channel here and to observers further down.
    const int32_t exitCode = ErrorCodeToExitCode(quitCode);
    KLOG_INFO("Quitting with quit {} (process exit code {} : {}) and reason {} ({})", quitCode,
              KestroErrorToStr(quitCode), exitCode, QuitReasonName(quitReason), static_cast<int32_t>(quitReason));
    NotifyChannelError("comchan", "finish", exitCode, quitReason);

    if (m_PrimaryClient) {
        m_PrimaryClient->ReleaseStreamingResources();
    }
    if (overlay) {
        overlay->Stop();
        overlay->Destroy();
    }
    if (engine) {
        engine->stop();
    }
    for (auto& [windowId, renderingEngine] : renderingEngines) {
        if (renderingEngine) {
            renderingEngine->Stop();
        }
    }
    // Entries are dropped only after each engine in the map has been stopped.
    renderingEngines.clear();
    if (windowManager) {
        for (const int32_t windowId : windowManager->GetWindowIds()) {
            windowManager->RemoveWindow(windowId);
        }
    }
    if (statsCollector) {
        statsCollector->Stop();
    }
    if (tracerouteUpdater) {
        tracerouteUpdater->Stop();
    }
    // Stopped is stored before observers are told, so an observer reading the state sees the final
    // value.
    state.store(AppState::Stopped);
    NotifyAppStopped(exitCode, quitReason);
    factory->CrashHandler().Cleanup();
    // The channel is itself an observer, so it is stopped and released only after the
    // notifications above have gone through it.
    if (comChan) {
        comChan->Stop();
        comChan.reset();
    }
    return 0;
}

// Asks the VM to shut down and completes with the client's result. It completes with
// CLIENT_NOT_INITIALIZED when there is no client, so the completion is answered on every path.
void App::HandleEvent(const KestroAppShutdownEvent& event) {
    KLOG_INFO("Shutdown requested");
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to handle shutdown request");
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    const int32_t result = m_PrimaryClient->ShutdownVm();
    if (result != 0) {
        KLOG_ERROR("Failed to send `shutdown`");
    }
    event.completion.Complete(result);
}

// While the overlay runs, the request is answered with 0 and the page decides. Otherwise the
// request is handled as a direct shutdown and passes on the same completion.
void App::HandleEvent(const KestroAppRequestShutdownEvent& event) {
    NotifyRequestShutdown();
    if (overlay && overlay->IsStarted()) {
        // The page asks the user and answers with its own shutdown command.
        event.completion.Complete(0);
        return;
    }
    HandleEvent(KestroAppShutdownEvent{event.completion});
}

void App::HandleEvent(const KestroAppRendererStateChangedEvent& event) {
    if (stateMonitor) {
        stateMonitor->onStateChanged(event.state);
    }
}

// Replaces the host resolution and the connection probe used by the diagnosis; empty functions
// leave the ConnectionTester defaults in use.
void App::SetConnectionDiagnosis(FamilyResolver resolver, ConnectionProbe probe) {
    resolveFamilies = std::move(resolver);
    probeConnection = std::move(probe);
}

// Blocks until a started diagnosis thread ends; does nothing when none was started.
void App::WaitForDiagnosis() {
    if (diagnosisThread.joinable()) {
        diagnosisThread.join();
    }
}

// Every renderer time-out quits. A time-out while connecting the control channel first runs a
// reachability diagnosis on its own thread, and the diagnosis chooses the quit code.
void App::HandleEvent(const KestroAppRendererStateTimeoutEvent& event) {
    KLOG_ERROR("Renderer state timeout: {} with error code {}", RendererStateToString(event.state),
               KestroErrorToStr(event.errorCode));
    if (m_PrimaryClient) {
        for (const uint8_t output : m_PrimaryClient->GetOutputIds()) {
            const std::string remaining = m_PrimaryClient->DescribeUnregisteredSessions(output);
            if (!remaining.empty()) {
                KLOG_WARN("Remaining unregistered sessions on output {} => [{}]", static_cast<int>(output), remaining);
            }
        }
    }
    if (event.errorCode != RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN) {
        OnKestroQuit(event.errorCode, QuitReason::RendererStateTimeout);
        return;
    }
    // joinable stays true after the thread ends until it is joined, so at most one diagnosis is
    // started for the life of the app.
    if (diagnosisThread.joinable()) {
        return;  // one diagnosis is enough: its quit is on its way
    }
    // Resolving and probing take seconds: they run on a thread of their own
    // and the quit comes back to the main thread as a task.
    const int port = kControlChannelBasePort + options->port;
    const std::string baseUrl = options->speedtest_url;
    const std::string host = options->ip;
    // The thread keeps only weak references to the app and to the loop; if either is gone when it
    // finishes, no quit is posted.
    const std::weak_ptr<App> weakApp = WeakSelf();
    const auto loop = std::weak_ptr<EventLoopAbstract>(windowManager);
    // The chosen functions are copied into the thread now, so a later SetConnectionDiagnosis does
    // not affect a running diagnosis.
    FamilyResolver resolver = resolveFamilies ? resolveFamilies : [](const std::string& name) {
        return ConnectionTester::ResolveIpFamilies(name);
    };
    ConnectionProbe probe = probeConnection ? probeConnection
                                            : [](const std::string& url, int p, int64_t timeoutMs,
                                                 const ConnectionTester::IpFamilies& families) {
                                                  return ConnectionTester::TestConnection(url, p, timeoutMs, families);
                                              };
    diagnosisThread = std::thread([=] {
        KLOG_INFO("Initiating connection test with base URL: {} and port offset: {}", baseUrl, port);
        const auto families = resolver(host);
        KLOG_INFO("ConnectionTester: host {} resolves to IPv4={}, IPv6={}", host, families.ipv4, families.ipv6);
        // The timeout code is kept only when both families test good.
        int32_t code = RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN;
        if (!families.ipv4 && !families.ipv6) {
            KLOG_ERROR("ConnectionTester: host did not resolve to any IP family");
            code = RENDERER_CANNOT_REACH_SERVERS;
        } else {
            const auto results = probe(baseUrl, port, kConnectionTestTimeoutMs, families);
            KLOG_INFO("ConnectionTester IPv4: {} ,IPv6: {}", DescribeResult(results.ipv4),
                      DescribeResult(results.ipv6));
            // Example: IPv4 failing with IPv6 not probed gives v4 false and v6 true, so the code
            // becomes RENDERER_CANNOT_REACH_SERVERS_IPV4.
            const bool v4 = IsGood(results.ipv4);
            const bool v6 = IsGood(results.ipv6);
            if (v4 && v6) {
                KLOG_INFO("ConnectionTester: all tested families succeeded");
            } else if (!v4 && v6) {
                KLOG_ERROR("ConnectionTester: IPv4 failed. IPv4: {}", DescribeResult(results.ipv4));
                code = RENDERER_CANNOT_REACH_SERVERS_IPV4;
            } else if (v4 && !v6) {
                KLOG_ERROR("ConnectionTester: IPv6 failed. IPv6: {}", DescribeResult(results.ipv6));
                code = RENDERER_CANNOT_REACH_SERVERS_IPV6;
            } else {
                KLOG_ERROR("ConnectionTester: all tested families failed. IPv4: {}, IPv6: {}",
                           DescribeResult(results.ipv4), DescribeResult(results.ipv6));
                code = RENDERER_CANNOT_REACH_SERVERS;
            }
        }
        if (const auto target = loop.lock()) {
            // The quit runs on the event loop's thread, not on the diagnosis thread.
            target->PostTask([weakApp, code] {
                if (const auto app = weakApp.lock()) {
                    app->OnKestroQuit(code, QuitReason::RendererStateTimeout);
                }
            });
        }
    });
}

void App::HandleEvent(const KestroAppEndOfSessionEvent& event) {
    EndOfSession(event.minutesLeft, event.notificationType);
}

void App::EndOfSession(int32_t minutes, SessionNotificationType type) {
    NotifyObservers([minutes, type](Observer& observer) { observer.OnEndOfSession(minutes, type); });
}

// An explicit quit event always uses APP_ASKED_TO_QUIT, with the event's own reason.
void App::HandleEvent(const KestroQuitEvent& event) {
    OnKestroQuit(APP_ASKED_TO_QUIT, event.reason);
}

}  // namespace QOZ
