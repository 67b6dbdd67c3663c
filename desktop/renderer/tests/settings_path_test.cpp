/*
 * Checks how SetupSettingsPath picks the settings file under a base folder. A usable environment
 * name gives base/config-name, anything else gives base/config, and complaints go to the given
 * stream.
 */
#include "renderer/settings_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace KestroRenderer {
namespace {

TEST(SettingsPath, EnvironmentFileIsSeededOnceFromConfig) {
    KestroTest::TempDir dir("kestro-settings");
    const std::string base = dir.path().string();
    std::ostringstream err;
    // The name unknown maps to the plain config file.
    EXPECT_EQ(SetupSettingsPath(base, "unknown", err), base + "/config");
    // No config: the environment file is used as it is.
    EXPECT_EQ(SetupSettingsPath(base, "prod", err), base + "/config-prod");
    EXPECT_FALSE(std::filesystem::exists(base + "/config-prod"));
    std::ofstream(base + "/config") << "{\"a\":1}";
    // Once base/config exists, the first call for prod copies it to config-prod.
    EXPECT_EQ(SetupSettingsPath(base, "prod", err), base + "/config-prod");
    std::ifstream seeded(base + "/config-prod");
    std::stringstream text;
    text << seeded.rdbuf();
    EXPECT_EQ(text.str(), "{\"a\":1}");
    std::ofstream(base + "/config") << "{\"a\":2}";
    // A later change to config is not copied again; the existing config-prod is kept.
    EXPECT_EQ(SetupSettingsPath(base, "prod", err), base + "/config-prod");
    std::ifstream kept(base + "/config-prod");
    std::stringstream again;
    again << kept.rdbuf();
    EXPECT_EQ(again.str(), "{\"a\":1}");
    EXPECT_EQ(err.str(), "");
}

TEST(SettingsPath, UnsafeNamesAndMissingLocation) {
    KestroTest::TempDir dir("kestro-settings");
    const std::string base = dir.path().string();
    // Dot names, names with a separator, the empty name and names with a blank all fall back to
    // base/config and write a complaint.
    for (const char* name : {"..", ".", "a/b", "", "x y", "../../etc"}) {
        std::ostringstream err;
        EXPECT_EQ(SetupSettingsPath(base, name, err), base + "/config") << name;
        EXPECT_NE(err.str(), "") << name;
    }
    // Names are limited to 64 characters.
    EXPECT_FALSE(IsSafeEnvironmentName(std::string(65, 'a')));
    EXPECT_TRUE(IsSafeEnvironmentName(std::string(64, 'a')));
    std::ostringstream err;
    // An empty base gives an empty path, with the complaint below.
    EXPECT_EQ(SetupSettingsPath("", "prod", err), "");
    EXPECT_EQ(err.str(), "settings: can't get write location\n");
}

}  // namespace
}  // namespace KestroRenderer
