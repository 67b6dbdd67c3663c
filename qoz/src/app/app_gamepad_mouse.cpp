// Gamepad-to-mouse emulation switched from the interface: a switch asked for
// while the overlay holds the mouse waits until the overlay lets it go, and a
// second one meanwhile cancels the waiting one. Main thread.
#include "app/app.h"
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

void App::ReplayDeferredGamepadToMouse() {
    while (!deferredGamepadToMouseEvents.empty()) {
        const KestroGamepadToMouseModeEvent event = std::move(deferredGamepadToMouseEvents.front());
        deferredGamepadToMouseEvents.pop_front();
        HandleEvent(event);
    }
    UpdateMouseMode();
}

}  // namespace QOZ
