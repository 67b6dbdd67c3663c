/*
 * Tests DeriveMachineUuid against id files written into a temporary folder. The same id with or
 * without a trailing newline gives the same result, and different ids give different results. The
 * result is not the id's own bytes. Missing or malformed files return false and leave the output
 * untouched.
 */
#include "platform/system/machine_uuid.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace KestroPlatform {
namespace {

namespace fs = std::filesystem;

class MachineUuidTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kestro-machine-id-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string Write(const std::string& name, const std::string& text) {
        const fs::path path = dir / name;
        std::ofstream(path) << text;
        return path.string();
    }
    fs::path dir;
};

TEST_F(MachineUuidTest, StableKeyedAndNotTheRawId) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    MachineUuid first{};
    MachineUuid again{};
    MachineUuid other{};
    ASSERT_TRUE(DeriveMachineUuid(first, Write("a", id + "\n")));
    ASSERT_TRUE(DeriveMachineUuid(again, Write("b", id)));
    ASSERT_TRUE(DeriveMachineUuid(other, Write("c", "fedcba9876543210fedcba9876543210\n")));
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // Not the machine id's own bytes.
    MachineUuid raw{};
    // Decodes the id's 32 hex digits in pairs, "01", "23" and so on, into 16 bytes, the value a
    // plain hex decode would give.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<uint8_t>(std::stoi(id.substr(2 * i, 2), nullptr, 16));
    }
    EXPECT_NE(first, raw);
}

TEST_F(MachineUuidTest, MissingOrMalformedIdsLeaveTheOutputAlone) {
    // Brace initialisation fills the remaining 13 bytes with zero.
    const MachineUuid untouched{1, 2, 3};
    // Cases: no file, too few digits, a non-hex last character, and an empty file where getline
    // fails.
    for (const std::string& path : {(dir / "missing").string(), Write("short", "0123\n"),
                                    Write("letters", "0123456789abcdef0123456789abcdeg\n"), Write("empty", "")}) {
        MachineUuid out = untouched;
        EXPECT_FALSE(DeriveMachineUuid(out, path)) << path;
        EXPECT_EQ(out, untouched);
    }
}

}  // namespace
}  // namespace KestroPlatform
