#include "linux/open_url.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace QOZ {
namespace {

TEST(OpenUrl, OnlyWebAddressesAreOpenable) {
    const std::pair<const char*, bool> cases[] = {
        {"https://kestro.example/help", true},
        {"HTTP://kestro.example", true},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"-https://x", false},
        {"javascript:alert(1)", false},
        {"https://a b", false},
        {"https://a\nb", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) {
        EXPECT_EQ(IsOpenableUrl(url), ok) << url;
    }
    EXPECT_FALSE(IsOpenableUrl("https://" + std::string(kMaxUrlLength, 'a')));
}

TEST(OpenUrl, TheOpenerGetsTheAddressAsOneArgument) {
    KestroTest::TempDir dir("kestro-open");
    const std::string record = dir.File("record");
    const std::string opener = dir.File("opener");
    {
        std::ofstream script(opener);
        script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << record << ".tmp && mv " << record << ".tmp "
               << record << "\n";
    }
    ::chmod(opener.c_str(), 0700);
    EXPECT_FALSE(OpenUrl("file:///etc/passwd", opener));
    EXPECT_FALSE(OpenUrl("http://x", dir.File("missing")));
    ASSERT_TRUE(OpenUrl("https://kestro.example/a?b=1&c=$(id)", opener));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1|https://kestro.example/a?b=1&c=$(id)|");
}

}  // namespace
}  // namespace QOZ
