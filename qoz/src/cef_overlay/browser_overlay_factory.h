// Builds the overlay for the front end's component factory: a CefOverlay
// when the page's URL passes the page policy and both the headless browser
// and the helper program are present, else a DummyOverlay (with one warning
// saying why). Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app_interface/app_interface.h"
#include "cef_overlay/cef_overlay_parts.h"
#include "overlay/overlay.h"
#include "platform/mainloop/main_loop.h"

namespace QOZ {

// Where Debian puts the headless browser, and the full browser run headless
// when only that is installed.
inline constexpr const char* kHeadlessShellPath = "/usr/lib/chromium/chromium-headless-shell";
inline constexpr const char* kChromiumPath = "/usr/lib/chromium/chromium";

struct BrowserOverlayOptions {
    std::string configuredUrl;        // the "url" option, may be empty
    std::string resourcesPath;        // the application's resources folder
    std::string writeLocation;
    std::string executableDirectory;  // where KestroViewerHelper lives
    bool hardwareAcceleration = true; // "cef-use-gpu"
    std::string locale;               // "cef-locale", may be empty
    // The one loopback origin allowed besides https pages; when empty, the
    // environment's KESTRO_OVERLAY_TEST_ORIGIN.
    std::string testOrigin;
    // Empty: the Debian paths above, in that order.
    std::string browserPath;
    std::shared_ptr<CefOverlayHost> host;
    std::shared_ptr<VideoRenderer> renderer;
    std::function<std::shared_ptr<CefKestroPainter>(const std::shared_ptr<VideoRenderer>&, const std::string&, bool)>
        painterFactory;
};

std::shared_ptr<Overlay> CreateBrowserOverlay(KestroPlatform::MainLoop& loop, std::weak_ptr<AppInterface> app,
                                              BrowserOverlayOptions options);

}  // namespace QOZ
