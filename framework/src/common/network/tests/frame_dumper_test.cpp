#include "network/frame_dumper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "network/tests/transport_test_support.h"

namespace {

using TransportTest::ConsoleLog;

// A dumper that counts what it was asked to write, as the media dumpers do.
class CountingDumper : public FrameDumper {
  public:
    using FrameDumper::FrameDumper;
    int writes = 0;
    std::int32_t close() override { return 0; }
    std::int32_t write(const NetworkFrame&) override { return 0; }
    std::int32_t write(const std::uint8_t*, std::size_t) override {
        if (!IsInitialised()) {
            return -1;
        }
        ++writes;
        return 0;
    }
};

class FrameDumperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-dump-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_Root); }
    std::string m_Root;
};

TEST_F(FrameDumperTest, CreatesEveryMissingLevelAndAcceptsAnExistingDirectory) {
    const std::string directory = m_Root + "/a/b/c";
    CountingDumper dumper(directory, "frames.bin");
    EXPECT_EQ(dumper.init(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    EXPECT_EQ(dumper.init(), 0);
    const std::uint8_t byte = 1;
    EXPECT_EQ(dumper.write(&byte, 1), 0);
}

TEST_F(FrameDumperTest, DirectoryUnderARegularFileLeavesTheDumperUninitialised) {
    const std::string file = m_Root + "/plain";
    std::ofstream(file) << "x";
    CountingDumper dumper(file + "/dump", "frames.bin");
    ConsoleLog log;
    EXPECT_EQ(dumper.init(), -1);
    EXPECT_NE(log.take().find("failed to create dump dir " + file + "/dump"), std::string::npos);
    const std::uint8_t byte = 1;
    EXPECT_EQ(dumper.write(&byte, 1), -1);
    EXPECT_EQ(dumper.writes, 0);
}

}  // namespace
