// The stream window's control row (quick menu, bandwidth, full screen, mouse
// lock, restart, close stream, shutdown) without its drawing: each control
// posts one engine event, and the bitrate slider sends a single request one
// second after the last move, never the values it passed through. This
// machine has no touch bar to draw it on; the logic is kept for a control
// row of another kind. Main thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "events/kestro_event.h"
#include "platform/mainloop/main_loop.h"

namespace QOZ {

class TouchBarLogic {
  public:
    static constexpr uint32_t kSendDelayMs = 1000;
    static constexpr uint32_t kCheckDelayMs = 500;
    static constexpr int32_t kMinMbps = 5;
    static constexpr int32_t kMaxMbps = 70;

    struct Hooks {
        std::function<void(const KestroEvent&)> post;
        // The row must be rebuilt from the current state.
        std::function<void()> dropTouchBar;
    };

    TouchBarLogic(KestroPlatform::MainLoop& loop, Hooks hooks);
    ~TouchBarLogic();
    TouchBarLogic(const TouchBarLogic&) = delete;
    TouchBarLogic& operator=(const TouchBarLogic&) = delete;

    void ChangeScreen();
    void ChangeMouseLock();
    void QuickMenu();
    void RestartStreaming();
    void CloseStream();
    void Shutdown();
    // The slider's value in Mb/s (kept within 5 to 70).
    void ChangeBitrate(int32_t sliderMbps);
    // The engine reports the bitrate in force.
    void SetBitrate(uint32_t bitsPerSecond);

    uint32_t Bitrate() const { return bitrate; }
    // "%2.0fMb/s" of the bitrate (the collapsed label).
    std::string BitrateLabel() const;

  private:
    void Post(const KestroEvent& event);

    KestroPlatform::MainLoop& loop;
    Hooks hooks;
    uint32_t bitrate = 0;
    int32_t sliderMbps = kMinMbps;
    int64_t sendTimer = -1;
    int64_t checkTimer = -1;
};

}  // namespace QOZ
