// Gamepad-to-mouse emulation switched from the interface: a switch asked for
// while the overlay holds the mouse waits until the overlay lets it go, and a
// second one meanwhile cancels the waiting one. Main thread.
#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

bool App::IsGamepadToMouseEnabled() const {
    return gamepadToMouse && gamepadToMouse->IsEnabled();
}

void App::ToggleGamepadToMouseOnMainThread(int requester, CompletionHandle completion) {
    if (!deferredGamepadToMouseEvents.empty()) {
        // This toggle cancels the waiting one: the state stays as it is.
        const KestroGamepadToMouseModeEvent waiting = deferredGamepadToMouseEvents.front();
        deferredGamepadToMouseEvents.pop_front();
        waiting.completion.Complete(1);
        NotifyGamepadToMouseMode(IsGamepadToMouseEnabled());
        completion.Complete(0);
        return;
    }
    // The page shows the coming state at once.
    NotifyGamepadToMouseMode(!IsGamepadToMouseEnabled());
    KestroGamepadToMouseModeEvent event{completion, requester};
    if (mouseGrabbed) {
        KLOG_INFO("Delayed GamepadToMouse mode switch since mouse is grabbed");
        deferredGamepadToMouseEvents.push_back(std::move(event));
        return;
    }
    windowManager->PostEvent(MakeKestroEvent(std::move(event)));
}

void App::HandleEvent(const KestroGamepadToMouseModeEvent& event) {
    ApplyGamepadToMouseToggle(event);
}

void App::ApplyGamepadToMouseToggle(const KestroGamepadToMouseModeEvent& event) {
    if (!gamepadToMouse) {
        KLOG_WARN("Gamepad to mouse is not available (requester={})", event.requester);
        event.completion.Complete(CLIENT_NOT_INITIALIZED);
        return;
    }
    const bool enabled = gamepadToMouse->Toggle();
    KLOG_INFO("Gamepad to mouse {} (requester={})", enabled ? "enabled" : "disabled", event.requester);
    if (event.requester != KestroGamepadToMouseModeEvent::kSilentRequester) {
        NotifyGamepadToMouseMode(enabled);
    }
    if (enabled) {
        OnKestroUserMouseMode(MouseUserState::Locked, false);
    } else {
        UpdateMouseMode();
    }
    event.completion.Complete(0);
}

void App::ReplayDeferredGamepadToMouse() {
    while (!deferredGamepadToMouseEvents.empty()) {
        const KestroGamepadToMouseModeEvent event = std::move(deferredGamepadToMouseEvents.front());
        deferredGamepadToMouseEvents.pop_front();
        ApplyGamepadToMouseToggle(event);
    }
    UpdateMouseMode();
}

}  // namespace QOZ
