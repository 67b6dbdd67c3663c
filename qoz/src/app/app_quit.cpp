// The quit path shared by every way the application ends.
#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

int32_t App::OnKestroQuit(int32_t code, QuitReason reason) {
    KLOG_INFO("App quit requested");
    Kestro::SpdlogLogger::Instance().FlushAll();
    if (reason == QuitReason::Shortcut || reason == QuitReason::WindowClosed) {
        KLOG_INFO("Hiding window");
        for (const int32_t windowId : windowManager->GetWindowIds()) {
            windowManager->HideWindow(windowId);
        }
        windowsShown = false;
        UpdateMouseMode();
    }
    AppState expected = AppState::Running;
    if (!state.compare_exchange_strong(expected, AppState::Stopping)) {
        KLOG_WARN("QOZ not running : state {}", AppStateName(expected));
        return 2147483647;
    }
    quitCode = code;
    quitReason = reason;
    if (tracerouteUpdater) {
        tracerouteUpdater->KillPeriodicTracerouteUpdate(tracerouteTimer);
    }
    if (m_PrimaryClient) {
        // The client reports that it stopped; its handler ends the program.
        // A client that never reports would leave the program hanging: the
        // watchdog ends it without the report.
        m_PrimaryClient->Stop(APP_ASKED_TO_QUIT);
        quitWatchdogTimer = windowManager->SetTimer(
            [weakApp = WeakSelf()] {
                if (const auto app = weakApp.lock()) {
                    app->quitWatchdogTimer = -1;
                    if (!app->stopped) {
                        KLOG_ERROR("The client did not report stopped within {} ms: ending without it",
                                   kQuitWatchdogTimeout.count());
                        app->StopAll();
                    }
                }
                return TimerRet::Stop;
            },
            kQuitWatchdogTimeout.count(), false);
        return 2147483647;
    }
    // Nobody would report a stop: end now.
    KLOG_WARN("QOZ already stopped");
    StopAll();
    return 0;
}

}  // namespace QOZ
