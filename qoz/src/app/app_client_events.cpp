// The primary client's life cycle as the App follows it.
#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

// Only a stop of the current primary client clears renderingStartedWindows; any other id, or no
// primary at all (logged as -1), leaves it untouched.
void App::OnClientStopped(int32_t clientId) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != clientId) {
        KLOG_INFO("Received OnClientStopped for client {} but primary is {}", clientId,
                  m_PrimaryClient ? m_PrimaryClient->GetId() : -1);
        return;
    }
    renderingStartedWindows.clear();
}

void App::HandleEvent(const KestroClientStoppedEvent& event) {
    KLOG_INFO("{} : Client stopped (reason {} {})", event.clientId, event.reason,
              KestroErrorToStr(event.reason));
    // stoppingClientId names the stopping client only while the steps below run, and goes back to
    // -1 once StopAll has returned.
    stoppingClientId = event.clientId;
    OnClientStopped(event.clientId);
    DumpClientWindowTopology();
    // The renderer is quit only from the Running state, while StopAll runs in every case.
    if (state.load() == AppState::Running) {
        KLOG_INFO("Primary client stopping -> stopping the renderer");
        OnKestroQuit(event.reason, QuitReason::ClientStopped);
    }
    StopAll();
    stoppingClientId = -1;
}

}  // namespace QOZ
