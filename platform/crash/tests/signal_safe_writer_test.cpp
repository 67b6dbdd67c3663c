/*
 * Tests SignalSafeWriter and CopyFileTail against real file descriptors. Writer output goes
 * through a pipe and is compared as text, or parsed back with nlohmann::json. Each copy test works
 * in a fresh temporary directory that is removed afterwards.
 */
#include "platform/crash/signal_safe_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Kestro::Crash::SignalSafeWriter;

// Runs `write` against a pipe and returns what came out of it.
template <typename F>
std::string Capture(F write) {
    // Reading starts only after writing has ended, so all output must fit in the pipe's buffer or
    // the writer blocks.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    {
        // The writer is scoped so that its destructor writes out the buffer before the write end
        // closes; the read loop sees end of file only after that close.
        SignalSafeWriter out(fds[1]);
        write(out);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(got));
    close(fds[0]);
    return text;
}

TEST(SignalSafeWriter, JsonStringsParseBackToTheirBytes) {
    // 5000 bytes is more than 2048, so the buffer has to be written out in the middle of the
    // string.
    const std::string longText(5000, 'x');  // more than the buffer holds
    // Covers the empty string, escapes, an embedded NUL kept by the length constructor, control
    // bytes and DEL, and multibyte UTF-8.
    const std::string cases[] = {
        "", "plain", "quote \" and backslash \\", "line\nfeed\rand\ttab", std::string("nul\0in", 6),
        "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac", longText,
    };
    for (const auto& text : cases) {
        const std::string written = Capture([&](SignalSafeWriter& out) { out.JsonString(text.data(), text.size()); });
        EXPECT_EQ(nlohmann::json::parse(written).get<std::string>(), text) << written;
    }
}

TEST(SignalSafeWriter, NumbersMatchTheirUsualForms) {
    struct Case {
        std::int64_t value;
        std::string decimal;
    };
    const Case signedCases[] = {{0, "0"},
                                {-1, "-1"},
                                {1234567890123, "1234567890123"},
                                {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
                                {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"}};
    for (const auto& c : signedCases) {
        EXPECT_EQ(Capture([&](SignalSafeWriter& out) { out.Signed(c.value); }), c.decimal);
    }
    // The largest uint64 fills all 20 digit slots.
    EXPECT_EQ(Capture([](SignalSafeWriter& out) { out.Unsigned(18446744073709551615ull); }), "18446744073709551615");
    const std::pair<std::uint64_t, std::string> hexCases[] = {
        {0, "0x0"}, {0xdeadbeef, "0xdeadbeef"}, {0xffffffffffffffffull, "0xffffffffffffffff"}};
    for (const auto& [value, text] : hexCases) {
        EXPECT_EQ(Capture([&](SignalSafeWriter& out) { out.Hex(value); }), text);
    }
}

TEST(SignalSafeWriter, ReportsAFailedWrite) {
    // With fd -1, Flush marks failure without calling write.
    SignalSafeWriter out(-1);
    out.Raw("x");
    EXPECT_FALSE(out.Flush());
}

class CopyFileTailTest : public testing::Test {
  protected:
    void SetUp() override {
        // A random suffix keeps concurrent test runs from sharing a directory.
        dir = fs::temp_directory_path() / ("kestro-crash-writer-" + std::to_string(std::random_device()()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path dir;
};

TEST_F(CopyFileTailTest, KeepsTheEndOfALongFile) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // copy.
    std::ofstream(dir / "log") << "0123456789";
    ASSERT_TRUE(Kestro::Crash::CopyFileTail((dir / "log").c_str(), (dir / "tail").c_str(), 4));
    EXPECT_EQ(Read(dir / "tail"), "6789");
    // A budget above the file size copies everything without seeking.
    ASSERT_TRUE(Kestro::Crash::CopyFileTail((dir / "log").c_str(), (dir / "whole").c_str(), 100));
    EXPECT_EQ(Read(dir / "whole"), "0123456789");
    // The mode must be exactly owner read and write.
    EXPECT_EQ(fs::status(dir / "whole").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CopyFileTailTest, RefusesWhatItMustNotTouch) {
    std::ofstream(dir / "log") << "data";
    std::ofstream(dir / "existing") << "keep";
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // An existing destination is never overwritten.
    EXPECT_FALSE(Kestro::Crash::CopyFileTail((dir / "log").c_str(), (dir / "existing").c_str(), 100));
    EXPECT_EQ(Read(dir / "existing"), "keep");
    // A FIFO would block the crash handler forever.
    EXPECT_FALSE(Kestro::Crash::CopyFileTail((dir / "fifo").c_str(), (dir / "out").c_str(), 100));
    // A missing source fails before the destination is opened, so out2 is never created.
    EXPECT_FALSE(Kestro::Crash::CopyFileTail((dir / "missing").c_str(), (dir / "out2").c_str(), 100));
    EXPECT_FALSE(fs::exists(dir / "out2"));
}

}  // namespace
