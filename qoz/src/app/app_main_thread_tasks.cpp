// Work handed to the main thread from any thread without an engine event:
// pausing and resuming the stream, the VR vertical sync. The tasks hold the
// App weakly.
#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "utils/defines.h"

namespace QOZ {

int32_t App::Play() {
    if (state.load() != AppState::Running) {
        return APP_INVALID_STATE;
    }
    const bool taken = windowManager->PostTask([weakApp = WeakSelf()] {
        const auto app = weakApp.lock();
        if (!app) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        if (app->m_PrimaryClient && app->m_PrimaryClient->Play() < 0) {
            KLOG_ERROR("Client {}: Play failed", app->m_PrimaryClient->GetId());
        }
    });
    return taken ? 0 : CALL_REJECTED;
}

int32_t App::Pause() {
    if (state.load() != AppState::Running) {
        return APP_INVALID_STATE;
    }
    const bool taken = windowManager->PostTask([weakApp = WeakSelf()] {
        const auto app = weakApp.lock();
        if (!app) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        if (app->m_PrimaryClient && app->m_PrimaryClient->Pause() < 0) {
            KLOG_ERROR("Client {}: Pause failed", app->m_PrimaryClient->GetId());
        }
    });
    return taken ? 0 : CALL_REJECTED;
}

int32_t App::SendVideoVrVsync(const VideoVrVsync& record) {
    if (state.load() != AppState::Running) {
        return APP_INVALID_STATE;
    }
    // Frame pacing has no use for an answer: a refused task is a lost
    // vertical sync, like one the client could not send.
    windowManager->PostTask([weakApp = WeakSelf(), record] {
        const auto app = weakApp.lock();
        if (!app) {
            KESTRO_REPORT_INVALID_POINTER();
            return;
        }
        if (auto* pointer = app->PrimaryPointerPort()) {
            pointer->SendVideoVrVsync(record);
        }
    });
    return 0;
}

int32_t App::PostCefUpdate(int64_t value) {
    if (state.load() != AppState::Running) {
        return APP_INVALID_STATE;
    }
    windowManager->PostEvent(MakeKestroEvent(KestroCefUpdateEvent{false, value, 0}));
    return 0;
}

}  // namespace QOZ
