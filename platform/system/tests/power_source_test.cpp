/*
 * Runs ReadPowerSourceType over fake power_supply trees. Each PowerCase lists supplies as folder
 * name, type and optional scope, and SetUp gives it its own folder. The test writes the files and
 * compares the result with the expected constant.
 */
#include "platform/system/power_source.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace KestroPlatform {
namespace {

namespace fs = std::filesystem;

struct Supply {
    const char* name;
    const char* type;
    const char* scope;  // nullptr: no scope file
};

struct PowerCase {
    const char* label;
    std::vector<Supply> supplies;
    int32_t expected;
};

class PowerSourceTest : public ::testing::TestWithParam<PowerCase> {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("kestro-power-" + std::to_string(::getpid()) + "-" + std::string(GetParam().label));
        // Removes leftovers from an earlier interrupted run with the same pid and label.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_P(PowerSourceTest, FirstBatteryOrUpsDecides) {
    for (const auto& supply : GetParam().supplies) {
        fs::create_directories(root / supply.name);
        // The trailing newline is dropped again by getline when the code reads the file.
        std::ofstream(root / supply.name / "type") << supply.type << "\n";
        if (supply.scope != nullptr) {
            std::ofstream(root / supply.name / "scope") << supply.scope << "\n";
        }
    }
    EXPECT_EQ(ReadPowerSourceType(root.string()), GetParam().expected);
}

// Cases: Mains supplies are ignored; a Device-scope battery does not count; BAT0 sorts before
// ups0, so the battery decides; the lambda names each instance by its label.
INSTANTIATE_TEST_SUITE_P(
    Machines, PowerSourceTest,
    ::testing::Values(PowerCase{"empty", {}, kPowerNoSource},
                      PowerCase{"mains_only", {{"AC", "Mains", nullptr}}, kPowerNoSource},
                      PowerCase{"laptop", {{"AC", "Mains", nullptr}, {"BAT0", "Battery", "System"}},
                                kPowerInternalBattery},
                      PowerCase{"desktop_with_ups", {{"ups0", "UPS", nullptr}}, kPowerOtherSource},
                      PowerCase{"mouse_battery_only",
                                {{"AC", "Mains", nullptr}, {"hid-mouse-battery", "Battery", "Device"}},
                                kPowerNoSource},
                      PowerCase{"battery_sorted_first", {{"BAT0", "Battery", nullptr}, {"ups0", "UPS", nullptr}},
                                kPowerInternalBattery}),
    [](const auto& info) { return std::string(info.param.label); });

// A root that cannot be listed reads as no supply at all.
TEST(PowerSource, MissingFolderMeansNoSource) {
    EXPECT_EQ(ReadPowerSourceType("/nonexistent/kestro/power_supply"), kPowerNoSource);
}

}  // namespace
}  // namespace KestroPlatform
