/*
 * Chooses between a browser-backed overlay and a DummyOverlay. The page URL is resolved from the
 * configured option, then checked against the page policy. The browser is then picked: the
 * explicit option first, else the headless shell, else full Chromium with "--headless=new". Both
 * the browser and the helper must be executable. The helper gets the browser path, the extra
 * browser arguments and the accept-language list as its own arguments. A HelperLinkBackend built
 * from those settings then feeds a CefOverlay whose config carries the checked page's URL and
 * origin.
 */
#include "cef_overlay/browser_overlay_factory.h"

#include <cstdlib>

#include "cef_overlay/cef_overlay.h"
#include "cef_overlay/helper_link_backend.h"
#include "logger/logger.h"
#include "overlay_protocol/overlay_url.h"
#include "overlay_protocol/process_setup.h"
#include "platform/browser/helper_process.h"

namespace QOZ {

std::shared_ptr<Overlay> CreateBrowserOverlay(KestroPlatform::MainLoop& loop, std::weak_ptr<AppInterface> app,
                                              BrowserOverlayOptions options) {
    // An explicit testOrigin in the options wins; the environment is read only when it is empty.
    std::string testOrigin = options.testOrigin;
    if (testOrigin.empty()) {
        if (const char* value = std::getenv("KESTRO_OVERLAY_TEST_ORIGIN")) {
            testOrigin = value;
        }
    }
    std::string url;
    // ResolveOverlayUrl fills url from the configured URL, the resources path and the executable
    // directory; CheckOverlayUrl returns an empty result when that URL fails the policy.
    ResolveOverlayUrl(options.configuredUrl, url, options.resourcesPath, options.executableDirectory);
    const auto page = CheckOverlayUrl(url, options.resourcesPath, testOrigin);
    if (!page) {
        // The URL may carry a token of the page's own: it is not logged.
        KLOG_WARN("Overlay page refused (only https, the bundled page or the test origin): no overlay");
        return std::make_shared<DummyOverlay>();
    }

    HelperLinkSettings settings;
    settings.helperPath = options.executableDirectory + "/KestroViewerHelper";
    std::vector<std::string> browserArguments;
    // An explicit browserPath skips both Debian paths; with only Chromium present, its flag
    // reaches the browser through the helper as "--kestro-browser-arg=--headless=new".
    if (!options.browserPath.empty()) {
        settings.browserPath = options.browserPath;
    } else if (KestroPlatform::IsExecutableFile(kHeadlessShellPath)) {
        settings.browserPath = kHeadlessShellPath;
    } else {
        settings.browserPath = kChromiumPath;
        browserArguments.push_back("--headless=new");
    }
    // An explicitly given browserPath is checked here too, and a missing one gives a DummyOverlay
    // rather than a fallback to the Debian paths.
    if (!KestroPlatform::IsExecutableFile(settings.browserPath) ||
        !KestroPlatform::IsExecutableFile(settings.helperPath)) {
        KLOG_WARN("Overlay browser or helper program missing: no overlay");
        return std::make_shared<DummyOverlay>();
    }
    settings.helperArguments.push_back("--kestro-browser=" + settings.browserPath);
    for (const auto& argument : browserArguments) {
        settings.helperArguments.push_back("--kestro-browser-arg=" + argument);
    }
    const std::string languages = BuildAcceptLanguageList(options.locale);
    // An empty language list adds no --accept-lang argument at all.
    if (!languages.empty()) {
        settings.helperArguments.push_back("--accept-lang=" + languages);
    }
    settings.painterFactory = options.painterFactory;

    CefOverlayConfig config;
    config.writeLocation = options.writeLocation;
    config.resourcesPath = options.resourcesPath;
    // The config takes the URL and origin from the checked page, not from the raw resolved url.
    config.url = page->url;
    config.origin = page->origin;
    config.hardwareAcceleration = options.hardwareAcceleration;
    config.locale = options.locale;
    // app is copied into the backend and then moved into the overlay, so both hold it; settings
    // are moved here and must not be read afterwards.
    auto backend = std::make_shared<HelperLinkBackend>(loop, app, std::move(settings));
    return std::make_shared<CefOverlay>(std::move(app), options.host, std::move(backend), options.renderer,
                                        std::move(config));
}

}  // namespace QOZ
