/*
 * Turns each control of the stream window's row into one posted event. The bitrate slider is
 * debounced with two one-shot main-loop timers: one sends the last value, and the other asks for
 * the row to be rebuilt. SetBitrate shares the bitrate field and the check timer with them.
 */
#include "linux/touch_bar_logic.h"

#include <algorithm>
#include <cstdio>

namespace QOZ {

TouchBarLogic::TouchBarLogic(KestroPlatform::MainLoop& mainLoop, Hooks h) : loop(mainLoop), hooks(std::move(h)) {}

// Both timers capture this, so they are killed before the object goes away.
TouchBarLogic::~TouchBarLogic() {
    loop.KillTimer(sendTimer);
    loop.KillTimer(checkTimer);
}

void TouchBarLogic::Post(const KestroEvent& event) {
    // Without a post hook, every control does nothing.
    if (hooks.post) {
        hooks.post(event);
    }
}

void TouchBarLogic::ChangeScreen() { Post(KestroEvent{KestroAppEvents{KestroAppToggleFullscreenEvent{}}}); }

void TouchBarLogic::ChangeMouseLock() {
    KestroAppToggleMousemodeEvent event;
    event.userRequest = true;
    Post(KestroEvent{KestroAppEvents{std::move(event)}});
}

void TouchBarLogic::QuickMenu() { Post(KestroEvent{KestroAppEvents{KestroAppToggleOverlayEvent{}}}); }

void TouchBarLogic::RestartStreaming() {
    KestroAppRestartEvent event;
    event.clientId = -1;
    Post(KestroEvent{KestroAppEvents{std::move(event)}});
}

void TouchBarLogic::CloseStream() {
    Post(KestroEvent{KestroQuitEvents{KestroQuitEvent{QuitReason::Touchbar, 0}}});
}

void TouchBarLogic::Shutdown() { Post(KestroEvent{KestroAppEvents{KestroAppRequestShutdownEvent{}}}); }

void TouchBarLogic::ChangeBitrate(int32_t mbps) {
    // Out-of-range slider values are clamped: 100 gives 70, so the bitrate becomes 70,000,000.
    sliderMbps = std::clamp(mbps, kMinMbps, kMaxMbps);
    bitrate = static_cast<uint32_t>(sliderMbps) * 1000000u;
    // Restarting the send timer on every move means only the value left in place for a full
    // kSendDelayMs is posted.
    loop.KillTimer(sendTimer);
    sendTimer = loop.SetTimer(
        [this] {
            // The id is cleared first, so that the timer reads as no longer pending.
            sendTimer = -1;
            KestroAppSetBitrateEvent event;
            event.bitrate = bitrate;
            Post(KestroEvent{KestroAppEvents{std::move(event)}});
            return false;
        },
        kSendDelayMs, false);
    loop.KillTimer(checkTimer);
    checkTimer = loop.SetTimer(
        [this] {
            checkTimer = -1;
            // The bitrate was set to the slider's value above, so a mismatch means SetBitrate
            // reported another rate in the meantime.
            if (static_cast<uint32_t>(sliderMbps) * 1000000u != bitrate && hooks.dropTouchBar) {
                hooks.dropTouchBar();
            }
            return false;
        },
        kCheckDelayMs, false);
}

void TouchBarLogic::SetBitrate(uint32_t bitsPerSecond) {
    bitrate = bitsPerSecond;
    // Not under the user's finger: a pending check refreshes it later.
    if (checkTimer < 0 && hooks.dropTouchBar) {
        hooks.dropTouchBar();
    }
}

std::string TouchBarLogic::BitrateLabel() const {
    char text[32];
    // The rate is shown in whole Mb/s, padded to two characters: 5,000,000 gives " 5Mb/s".
    std::snprintf(text, sizeof(text), "%2.0fMb/s", static_cast<double>(bitrate) * 1e-6);
    return text;
}

}  // namespace QOZ
