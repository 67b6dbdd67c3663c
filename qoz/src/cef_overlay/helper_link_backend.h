// The overlay's browser on this machine: the browser helper program runs
// the page in a headless browser and talks to the viewer over one
// socketpair. This side sends the control records (create and close the
// browser, view size and scale, frame requests) and turns what comes back
// into render-handler calls and page commands.
//
// Control records (frame kind 2), by name and arguments:
//   viewer -> helper: "createBrowser" [url, origin, hardware, scale],
//     "closeBrowser" [], "viewRect" [width, height, scale], "beginFrame" [];
//   helper -> viewer: "hello" [], "afterCreated" [], "browserClosed" [],
//     "paint" [width, height, premultiplied BGRA bytes],
//     "acceleratedPaint" [], "console" [level, text].
// Page messages (kind 1) go to the command dispatcher of the current browser.
//
// Main thread, but for the link's reader thread waking the pump.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_interface/app_interface.h"
#include "cef_overlay/cef_overlay_parts.h"
#include "platform/browser/helper_process.h"
#include "platform/browser/ipc_channel.h"
#include "platform/mainloop/main_loop.h"

namespace QOZ {

class CefCommandDispatcher;

// A page console line as it may reach the log: printable ASCII as is,
// everything else (and the backslash) as \xNN, cut to `limit` bytes.
std::string EscapeConsoleLine(const std::string& text, std::size_t limit);
class CefKestroMessagePump;

struct HelperLinkSettings {
    std::string helperPath;   // <program folder>/KestroViewerHelper
    std::string browserPath;  // the headless browser the helper runs
    std::vector<std::string> helperArguments;
    std::chrono::milliseconds helloWait{10000};
    // The front end's painter for the overlay.
    std::function<std::shared_ptr<CefKestroPainter>(const std::shared_ptr<VideoRenderer>&, const std::string&, bool)>
        painterFactory;
};

class HelperLinkBackend final : public CefOverlayBackend, public std::enable_shared_from_this<HelperLinkBackend> {
  public:
    // Page messages handled per pass, and the time a pass may take.
    static constexpr std::size_t kMaxMessagesPerPass = 64;
    static constexpr std::chrono::milliseconds kMaxPassTime{4};
    // The frame clock: a new frame is asked for at most this often.
    static constexpr std::chrono::milliseconds kFrameInterval{33};
    // A request the helper left unanswered this long is made again.
    static constexpr std::chrono::milliseconds kFrameRequestTimeout{1000};
    // Largest frame side accepted from the helper.
    static constexpr int32_t kMaxFrameSide = 16384;
    // Console lines logged per second at most; longer lines are cut.
    static constexpr int kMaxConsoleLinesPerSecond = 10;
    static constexpr std::size_t kMaxConsoleLine = 1024;
    // How long the end of the link waits for the helper's exit status.
    static constexpr int kExitWaitMs = 500;

    struct Counters {
        uint64_t badRecords = 0;
        uint64_t pageMessagesWithoutBrowser = 0;
        uint64_t framesRequested = 0;
        uint64_t framesPainted = 0;
        uint64_t consoleDropped = 0;
    };

    HelperLinkBackend(KestroPlatform::MainLoop& loop, std::weak_ptr<AppInterface> app, HelperLinkSettings settings);
    ~HelperLinkBackend() override;

    bool InitPlatform() override;
    bool Initialize(const CefOverlayConfig& config) override;
    std::shared_ptr<CefKestroPainter> CreatePainter(const std::shared_ptr<VideoRenderer>& renderer,
                                                    const std::string& resourcesPath, bool hardware) override;
    // After the helper was lost, starts a new helper first.
    bool CreateBrowser(const CefOverlayConfig& config, bool hardware, float scaleFactor,
                       std::weak_ptr<CefBrowserEvents> events) override;
    bool HasBrowser() const override { return browser; }
    void CloseBrowser() override;
    bool IsCloseConfirmed() const override { return closeConfirmed; }
    void WasResized() override;
    void DoMessageLoopWork() override;
    void Shutdown() override;

    // Takes an already connected link instead of spawning the helper (tests
    // play the helper on the other end).
    bool InitializeWithLink(int viewerFd, const CefOverlayConfig& config);

    const Counters& GetCounters() const { return counters; }
    const KestroPlatform::BrowserIpcChannel* Channel() const { return channel.get(); }

  private:
    bool StartLink(int viewerFd, const CefOverlayConfig& config);
    void HandleControl(const KestroPlatform::CefProcessMessage& record);
    void HandleLinkEnd();
    void SendControl(const KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage>& record);
    void LogConsole(int32_t level, const std::string& text);

    KestroPlatform::MainLoop& loop;
    std::weak_ptr<AppInterface> app;
    HelperLinkSettings settings;
    CefOverlayConfig config;
    KestroPlatform::HelperProcess process;
    std::shared_ptr<KestroPlatform::BrowserIpcChannel> channel;
    std::shared_ptr<CefKestroMessagePump> pump;
    std::unique_ptr<CefCommandDispatcher> dispatcher;
    std::weak_ptr<CefBrowserEvents> events;
    float scale = 1.0f;
    bool browser = false;
    bool closeConfirmed = true;
    bool helloSeen = false;
    bool linkEnded = false;
    bool frameOutstanding = false;
    std::chrono::steady_clock::time_point lastFrameRequest{};
    std::chrono::steady_clock::time_point consoleWindow{};
    int consoleLines = 0;
    Counters counters;
    // The reader thread's wake-ups, shared with it: the link may outlive
    // this object for as long as a completion is sending through it.
    struct WakeState {
        std::mutex lock;
        std::condition_variable woken;
        uint64_t wakes = 0;
    };
    std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();
};

}  // namespace QOZ
