/*
 * Checks that CreateBrowserOverlay returns a CefOverlay only when three conditions hold: the
 * configured page is allowed, the browser executable exists and the KestroViewerHelper executable
 * sits in the executable directory. In every other case it must still return some non-null
 * overlay. Each table row sets the URL, whether the helper is present and which browser path to
 * use, and the loop builds fresh options for each row. The allowed pages shown are an https URL
 * and a URL under the configured loopback test origin. Plain http, a javascript URL and a file
 * path outside the resources directory are refused.
 */
#include "cef_overlay/browser_overlay_factory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cef_overlay/cef_overlay.h"
#include "platform/mainloop/fake_main_loop.h"
#include "testing/temp_dir.h"

namespace QOZ {
namespace {

// Writes a one-line shell script and sets mode 0755, so an existing executable file is found at
// that path.
void MakeExecutable(const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
}

TEST(BrowserOverlayFactory, ACefOverlayOnlyForAnAllowedPageWithBrowserAndHelper) {
    KestroTest::TempDir dir("kestro-overlay-factory");
    const std::string bin = dir.File("bin");
    std::filesystem::create_directories(bin);
    MakeExecutable(bin + "/browser");
    KestroPlatform::FakeMainLoop loop;

    struct Case {
        const char* what;
        std::string url;
        bool helper;
        std::string browser;
        bool expectCef;
    };
    const Case cases[] = {
        {"https page", "https://menu.example/", true, bin + "/browser", true},
        {"plain http", "http://menu.example/", true, bin + "/browser", false},
        {"javascript", "javascript:alert(1)", true, bin + "/browser", false},
        {"file outside the resources", "/etc/passwd", true, bin + "/browser", false},
        {"loopback test origin", "http://127.0.0.1:8099/x", true, bin + "/browser", true},
        {"no helper", "https://menu.example/", false, bin + "/browser", false},
        {"no browser", "https://menu.example/", true, bin + "/none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The helper is removed before every row, so its presence depends only on this row's flag
        // and never on an earlier row.
        std::filesystem::remove(bin + "/KestroViewerHelper");
        if (c.helper) {
            MakeExecutable(bin + "/KestroViewerHelper");
        }
        BrowserOverlayOptions options;
        options.configuredUrl = c.url;
        options.resourcesPath = dir.File("Resources");
        options.executableDirectory = bin;
        // The loopback row is accepted over plain http only because its URL falls under this
        // origin; the other http row is refused.
        options.testOrigin = "http://127.0.0.1:8099";
        options.browserPath = c.browser;
        // Every row must yield a non-null overlay; only its dynamic type tells a CEF overlay from
        // the fallback.
        const auto overlay = CreateBrowserOverlay(loop, {}, options);
        ASSERT_TRUE(overlay);
        EXPECT_EQ(std::dynamic_pointer_cast<CefOverlay>(overlay) != nullptr, c.expectCef);
    }
}

}  // namespace
}  // namespace QOZ
