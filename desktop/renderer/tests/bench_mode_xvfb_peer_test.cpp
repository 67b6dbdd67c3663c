// `KestroViewer --bench` on a real X server, on clips ffmpeg makes for the
// test: the viewer's own reader, decoder, painter and renderer, and the
// result file it leaves in $HOME/.kestro.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/peer_process.h"
#include "testing/temp_dir.h"
#include "viewer_xvfb.h"

namespace {

using ViewerXvfbTest::Slurp;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kXdoTool = "/usr/bin/xdotool";

class BenchModeXvfb : public ViewerXvfbTest::ViewerXvfb {
  protected:
    void SetUp() override {
        if (access(kFfmpeg, X_OK) != 0) {
            GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
        }
        ViewerXvfb::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(mkdir(Home().c_str(), 0700), 0);
    }

    std::string Home() const { return dir.File("home"); }
    std::string ResultPath() const { return Home() + "/.kestro/KestroBench.json"; }

    // A clip of the test pattern; `encoder` arguments follow the source.
    std::string MakeClip(const std::string& name, const std::string& size, int frames,
                         const std::vector<std::string>& encoder) {
        const std::string path = dir.File(name);
        std::vector<std::string> args = {kFfmpeg,    "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                         "-i",       "testsrc2=size=" + size + ":rate=30", "-frames:v",
                                         std::to_string(frames)};
        args.insert(args.end(), encoder.begin(), encoder.end());
        args.insert(args.end(), {"-pix_fmt", "yuv420p", path});
        const auto made = KestroTest::RunCommand(args);
        EXPECT_EQ(made.status, 0) << "ffmpeg could not make " << name;
        return path;
    }

    std::string WriteInputs(const std::vector<std::string>& files) {
        nlohmann::json inputs = nlohmann::json::array();
        for (const auto& file : files) {
            inputs.push_back({{"file", file}});
        }
        const std::string path = dir.File("inputs.json");
        std::ofstream(path) << nlohmann::json{{"inputs", inputs}}.dump();
        return path;
    }

    // The GL driver SDL loads is unloaded again before the leak check, so
    // its own allocations cannot be named and told apart from ours; the
    // runner's leaks are checked on fakes instead.
    int RunBench(const std::string& inputs) { return WaitViewer(StartBench(inputs)); }
    pid_t StartBench(const std::string& inputs) {
        return StartViewer(Home(), {"--bench", inputs}, {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    }

    // xdotool on the test's X server; its output.
    KestroTest::CommandResult XdoTool(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + display, kXdoTool});
        return KestroTest::RunCommand(args);
    }

    KestroTest::TempDir dir{"kestro-bench-xvfb"};
};

TEST_F(BenchModeXvfb, EveryInputLeavesItsRecordInPlayOrder) {
    const std::string a = MakeClip("a.mp4", "640x360", 71, {"-c:v", "libx264", "-bf", "0"});
    // B-frames: the last ones only come back when the decoder is drained.
    const std::string b =
        MakeClip("b.mp4", "640x360", 41, {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=3"});
    const std::string c = MakeClip("c.mp4", "320x240", 10, {"-c:v", "libx264"});
    const std::string d = MakeClip("d.mp4", "320x180", 20, {"-c:v", "libaom-av1", "-cpu-used", "8"});

    ASSERT_EQ(RunBench(WriteInputs({a, b, c, d})), 0) << Slurp(Home() + "/.kestro/KestroBench.log");

    const std::string text = Slurp(ResultPath());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    const auto result = nlohmann::json::parse(text);
    // Written sorted, four spaces deep.
    EXPECT_EQ(text, result.dump(4));
    ASSERT_EQ(result["outputs"].size(), 4U) << text;

    const auto& first = result["outputs"][0];
    EXPECT_EQ(first["codec"], "H264");
    EXPECT_EQ(first["width"], 640);
    EXPECT_EQ(first["height"], 360);
    EXPECT_EQ(first["nbFrames"], 61);
    EXPECT_FALSE(first.contains("error"));
    EXPECT_GT(first["decodingFps"].get<double>(), 0.0);
    EXPECT_LE(first["minDecodingTime"].get<double>(), first["maxDecodingTime"].get<double>());

    EXPECT_EQ(result["outputs"][1]["codec"], "H265");
    EXPECT_EQ(result["outputs"][1]["nbFrames"], 31);
    EXPECT_EQ(result["outputs"][2]["error"], "No data to make stats");
    EXPECT_EQ(result["outputs"][3]["codec"], "AV1");
    EXPECT_EQ(result["outputs"][3]["nbFrames"], 10);
    EXPECT_TRUE(result.contains("cpuInfos"));
}

TEST_F(BenchModeXvfb, CorruptInputEndsWithAnErrorAndTheNextIsStillMeasured) {
    // Whole NAL units of a valid stream, then slices of noise.
    const std::string raw = MakeClip("raw.h264", "640x360", 30, {"-c:v", "libx264", "-bf", "0"});
    std::string bytes = Slurp(raw);
    ASSERT_FALSE(bytes.empty());
    bytes.resize(bytes.size() / 3);
    std::mt19937 random(7);
    for (int unit = 0; unit < 60; ++unit) {
        bytes += std::string("\x00\x00\x00\x01", 4);
        bytes += static_cast<char>(unit % 2 == 0 ? 0x65 : 0x41);
        for (int i = 0; i < 3000; ++i) {
            // Never two zero bytes in a row: no start code inside the noise.
            bytes += static_cast<char>(1 + random() % 255);
        }
    }
    const std::string corrupt = dir.File("corrupt.h264");
    std::ofstream(corrupt, std::ios::binary) << bytes;
    const std::string next = MakeClip("next.mp4", "640x360", 71, {"-c:v", "libx264", "-bf", "0"});

    ASSERT_EQ(RunBench(WriteInputs({corrupt, next})), 0) << Slurp(Home() + "/.kestro/KestroBench.log");

    const auto result = nlohmann::json::parse(Slurp(ResultPath()));
    ASSERT_EQ(result["outputs"].size(), 2U) << result.dump(4);
    const std::string error = result["outputs"][0].value("error", "");
    EXPECT_TRUE(error == "Corrupted stream" || error == "Fatal error") << result.dump(4);
    EXPECT_EQ(result["outputs"][1]["nbFrames"], 61);
    EXPECT_FALSE(result["outputs"][1].contains("error"));
}

TEST_F(BenchModeXvfb, QuitKeyEndsTheRunWithoutARecordForThePlayingInput) {
    if (access(kXdoTool, X_OK) != 0) {
        GTEST_SKIP() << "xdotool is not installed (Debian package xdotool)";
    }
    // Long enough to be still playing when the key arrives.
    const std::string longClip =
        MakeClip("long.mp4", "1280x720", 1200, {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0"});
    const std::string next = MakeClip("next.mp4", "320x240", 20, {"-c:v", "libx264"});

    const pid_t viewer = StartBench(WriteInputs({longClip, next}));
    ASSERT_GT(viewer, 0);
    const auto found = XdoTool({"search", "--sync", "--name", "Kestro"});
    const std::string window = found.output.substr(0, found.output.find('\n'));
    ASSERT_FALSE(window.empty());
    XdoTool({"windowfocus", "--sync", window});
    // Letters are matched on the key, whatever the shift state.
    XdoTool({"key", "--window", window, "q"});
    ASSERT_EQ(WaitViewer(viewer), 0) << Slurp(Home() + "/.kestro/KestroBench.log");

    // The result is still written, without the interrupted input's record
    // and without the next input, which never started.
    const auto result = nlohmann::json::parse(Slurp(ResultPath()));
    EXPECT_TRUE(!result.contains("outputs") || result["outputs"].empty()) << result.dump(4);
    EXPECT_TRUE(result.contains("cpuInfos"));
}

}  // namespace
