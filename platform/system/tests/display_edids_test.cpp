/*
 * Builds a fake DRM tree in a per-test temporary folder and checks ListConnectedDisplays against
 * it. Connector writes a connector folder with its status file and optional edid file, and Edid
 * makes blocks of header plus zeros. One test covers filtering, EDID rejection, sorting and a
 * missing root.
 */
#include "platform/system/display_edids.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace KestroPlatform {
namespace {

namespace fs = std::filesystem;

class DisplayEdidsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and tests from sharing a folder.
        root = fs::temp_directory_path() / ("kestro-drm-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    void Connector(const std::string& name, const std::string& status, const std::vector<uint8_t>* edid) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "status") << status << "\n";
        if (edid != nullptr) {
            std::ofstream out(root / name / "edid", std::ios::binary);
            out.write(reinterpret_cast<const char*>(edid->data()), static_cast<std::streamsize>(edid->size()));
        }
    }

    static std::vector<uint8_t> Edid(std::size_t blocks) {
        std::vector<uint8_t> bytes(blocks * kEdidBlockSize, 0);
        const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        std::copy(std::begin(header), std::end(header), bytes.begin());
        return bytes;
    }

    fs::path root;
};

TEST_F(DisplayEdidsTest, OnlyConnectedConnectorsWithUsableEdids) {
    const auto good = Edid(2);
    auto badHeader = Edid(1);
    badHeader[1] = 0;
    const std::vector<uint8_t> partial(200, 0);
    // 257 blocks, 32896 bytes: one block past kMaxEdidSize.
    const auto huge = Edid(kMaxEdidSize / kEdidBlockSize + 1);
    Connector("card0-HDMI-A-1", "connected", &good);
    Connector("card0-DP-1", "disconnected", &good);
    Connector("card0-DP-2", "connected", &badHeader);
    Connector("card0-DP-3", "connected", &partial);
    Connector("card1-eDP-1", "connected", &huge);
    Connector("card0-VGA-1", "connected", nullptr);
    Connector("card0", "connected", &good);  // the device, not a connector
    const auto displays = ListConnectedDisplays(root.string());
    // Connected connectors only: DP-1 is disconnected and card0 has no dash.
    ASSERT_EQ(displays.size(), 5u);
    // Uppercase sorts before lowercase, so eDP-1 comes last, after VGA-1.
    EXPECT_EQ(displays[0].outputName, "DP-2");
    // The second header byte was zeroed.
    EXPECT_TRUE(displays[0].edid.empty());
    EXPECT_EQ(displays[1].outputName, "DP-3");
    // 200 bytes is not a whole number of blocks.
    EXPECT_TRUE(displays[1].edid.empty());
    EXPECT_EQ(displays[2].outputName, "HDMI-A-1");
    EXPECT_EQ(displays[2].edid, good);
    EXPECT_EQ(displays[3].outputName, "VGA-1");
    // No edid file reads as empty bytes.
    EXPECT_TRUE(displays[3].edid.empty());
    EXPECT_EQ(displays[4].outputName, "eDP-1");
    EXPECT_TRUE(displays[4].edid.empty());
    // A missing root yields no displays rather than an error.
    EXPECT_TRUE(ListConnectedDisplays((root / "missing").string()).empty());
}

}  // namespace
}  // namespace KestroPlatform
