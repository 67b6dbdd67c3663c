// KestroViewer on a real X server: Xvfb on a display number it picks, the
// program started with that DISPLAY and its own HOME.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"
#include "viewer_xvfb.h"

namespace {

using ViewerXvfbTest::Slurp;
using ViewerXvfbTest::ViewerXvfb;

TEST_F(ViewerXvfb, StartsOnTheXServerAndEndsWithTheStartUpCode) {
    KestroTest::TempDir dir{"kestro-viewer-xvfb"};
    const std::string home = dir.File("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    // No VM: the application's start-up refuses with 2, after the window
    // manager came up on X.
    EXPECT_EQ(RunViewer(home, {"10.0.0.1", "9000", "--max-width", "1920", "--max-height", "1080",
                               "--max-framerate", "60", "--local-streamer", "--disable-sentry"}),
              2);
    const std::string log = Slurp(home + "/.kestro/kestro.log");
    EXPECT_NE(log.find("Video driver x11"), std::string::npos) << log;
    EXPECT_NE(log.find("VM UUID is empty, it should always be given"), std::string::npos) << log;
}

}  // namespace
