/*
 * Tests the order in which ResolveOverlayUrl searches for the overlay page, and the policy
 * CheckOverlayUrl applies, using real files in a temporary folder. The files include a symbolic
 * link inside the resources folder that points outside it.
 */
#include "overlay_protocol/overlay_url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace QOZ {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so the file can be written anywhere; its existence is what the
// search checks for.
void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "<html></html>";
}

TEST(OverlayUrl, ResolvesConfiguredValuesAndTheBundledPageInOrder) {
    KestroTest::TempDir dir("kestro-overlay-url");
    const std::string resources = dir.File("app/Contents/Resources");
    const std::string exe = dir.File("bin");
    fs::create_directories(resources);
    std::string url;
    ASSERT_TRUE(ResolveOverlayUrl("https://menu.example/x", url, resources, exe));
    EXPECT_EQ(url, "https://menu.example/x");
    ResolveOverlayUrl("HTTP://menu.example", url, resources, exe);
    EXPECT_EQ(url, "file://HTTP://menu.example");
    ResolveOverlayUrl("/tmp/page.html", url, resources, exe);
    EXPECT_EQ(url, "file:///tmp/page.html");
    // No page exists yet, so the fallback under the resources folder is returned.
    ResolveOverlayUrl("", url, resources, exe);
    EXPECT_EQ(url, "file://" + resources + "/index.html");
    ResolveOverlayUrl("", url, "", "");
    EXPECT_EQ(url, "file:///index.html");
    // A page next to the program is found while the resources one is missing. Once the resources
    // page exists it wins, which shows the search order.
    Touch(exe + "/overlay/index.html");
    ResolveOverlayUrl("", url, resources, exe);
    EXPECT_EQ(url, "file://" + exe + "/overlay/index.html");
    Touch(resources + "/overlay/index.html");
    ResolveOverlayUrl("", url, resources, exe);
    EXPECT_EQ(url, "file://" + resources + "/overlay/index.html");
}

TEST(OverlayUrl, OnlyHttpsTheBundledPageOrTheLoopbackTestOriginPass) {
    KestroTest::TempDir dir("kestro-overlay-policy");
    const std::string resources = dir.File("Resources");
    Touch(resources + "/overlay/index.html");
    Touch(dir.File("outside.html"));
    fs::create_symlink(dir.File("outside.html"), resources + "/link.html");
    const std::string testOrigin = "http://127.0.0.1:8081";

    struct Case {
        std::string url;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"https://Menu.Example:443/a?b#c", "https://menu.example"},
        {"https://menu.example:8443/", "https://menu.example:8443"},
        {"http://menu.example/", std::nullopt},
        {"http://127.0.0.1:8081/page.html", testOrigin},
        {"http://127.0.0.1:8082/page.html", std::nullopt},
        {"file://HTTP://menu.example", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https://user@menu.example/", std::nullopt},
        {"https://menu.example:99999/", std::nullopt},
        {"https://menu example/", std::nullopt},
        {"https:///x", std::nullopt},
        {"file://" + resources + "/overlay/index.html", "file://"},
        {"file://" + resources + "/overlay/../overlay/index.html", "file://"},
        {"file://" + resources + "/../outside.html", std::nullopt},
        {"file://" + resources + "/link.html", std::nullopt},
        {"file://" + resources + "/missing.html", std::nullopt},
        {"file://" + resources, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto page = CheckOverlayUrl(c.url, resources, testOrigin);
        EXPECT_EQ(page ? std::optional(page->origin) : std::nullopt, c.origin) << c.url;
    }
    // A test origin off the loopback host is ignored.
    EXPECT_FALSE(CheckOverlayUrl("http://10.0.0.1:8081/", resources, "http://10.0.0.1:8081"));
    // A bracketed IPv6 loopback host is accepted as a test origin.
    EXPECT_TRUE(CheckOverlayUrl("https://[::1]:9443/", resources, "https://[::1]:9443"));
}

}  // namespace
}  // namespace QOZ
