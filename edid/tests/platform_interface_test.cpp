/*
 * Tests the renderer map that PlatformInterface keeps by window id, reached through a subclass
 * that writes the map directly. Also tests the platform identity set by SetGlobalIdentifier and
 * reported by GetPlatformDescription.
 */
#include "edid/platform_interface.h"

#include <gtest/gtest.h>

#include "edid/platform_identity.h"

// The video pipeline defines the real renderer; the map only holds pointers.
class VideoRenderer {
  public:
    int id = 0;
};

namespace {

class TestPlatform : public QOZ::PlatformInterface {
  public:
    // Assigning by window id replaces any renderer already stored under it.
    void Add(int32_t windowId, std::shared_ptr<VideoRenderer> renderer) { renderers[windowId] = renderer; }
};

TEST(PlatformInterface, RendererMap) {
    TestPlatform platform;
    auto renderer = std::make_shared<VideoRenderer>();
    platform.Add(0, renderer);
    EXPECT_EQ(platform.getRenderer(0), renderer);
    EXPECT_EQ(platform.getRenderer(1), nullptr);
    platform.removeRenderer(1);  // no entry: nothing happens
    EXPECT_EQ(platform.getRenderer(0), renderer);
    platform.removeRenderer(0);
    EXPECT_EQ(platform.getRenderer(0), nullptr);
    // A platform with no overrides reports no crash report attachments.
    EXPECT_TRUE(platform.GetCrashReportAttachments().empty());
}

TEST(PlatformIdentity, DeviceIdentifierInTheDescription) {
    SetGlobalIdentifier("", 0);
    EXPECT_EQ(GetGlobalIdentifier(), "0000");
    EXPECT_EQ(GetPlatformDescription().GetDeviceId(), "0000");
    const std::string id = "d3adb33f-trailing";
    // Only the given length of 8 characters is taken, so the text after the id is ignored.
    SetGlobalIdentifier(id.data(), 8);
    const auto description = GetPlatformDescription();
    EXPECT_EQ(description.GetDeviceId(), "d3adb33f");
    EXPECT_EQ(description.GetPlatformType(), "desktop");
    EXPECT_EQ(description.GetVersion(), "1.0.0");
    EXPECT_EQ(description.GetTimestamp().size(), 19u);  // YYYY-MM-DD HH:MM:SS
}

}  // namespace
