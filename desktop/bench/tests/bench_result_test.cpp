/*
 * Tests the result helpers: the adapter LUID text, writing the result file sorted and indented,
 * turning a stats interpreter's measurements into an output's members, and mapping CPU and GPU
 * infos to members. Files are written in temporary directories, and failure messages are read from
 * the captured log.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bench/bench_result.h"
#include "errors/kestro_error_codes.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

// A steady-clock time point as the frame records stamp it.
inline std::int64_t StampOf(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BenchResult, AdapterLuidText) {
    struct Case {
        std::int64_t high;
        std::uint64_t low;
        const char* text;
    };
    // The expected texts print high and low in hex one after the other with no padding, so -1
    // becomes sixteen f digits followed by the low part.
    for (const Case& c : {Case{0, 0, "0x00"}, Case{1, 0xabc, "0x1abc"}, Case{-1, 2, "0xffffffffffffffff2"}}) {
        EXPECT_EQ(AdapterLuidText(c.high, c.low), c.text);
    }
}

TEST(BenchResult, WritesSortedIndentedFileWithoutTrailingNewline) {
    KestroTest::TempDir dir("kestro-bench-result");
    nlohmann::json result;
    result["outputs"].push_back({{"useCef", false}, {"bitrate", 0}, {"codec", "H264"}});
    result["cpuInfos"] = CpuInfosMember(CpuInfos{"Test CPU \xc3\xa9", 4, 1024});
    ASSERT_EQ(WriteResultFile(dir.path().string(), result), 0);
    const std::string text = ReadAll(dir.File("KestroBench.json"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    // Keys come out sorted: "cpuInfos" before "outputs", and inside an output "bitrate" before
    // "codec".
    EXPECT_LT(text.find("\"cpuInfos\""), text.find("\"outputs\""));
    EXPECT_LT(text.find("\"bitrate\""), text.find("\"codec\""));
    // Checks four-space indentation and that the description's escaped bytes are written
    // unescaped.
    EXPECT_NE(text.find("\n    \"cpuInfos\": {\n        \"description\": \"Test CPU \xc3\xa9\""), std::string::npos)
        << text;
    // Parsing the text back must give the same JSON, so formatting loses no value.
    EXPECT_EQ(nlohmann::json::parse(text), result);

    // Replaced, and nothing else left in the folder.
    ASSERT_EQ(WriteResultFile(dir.path().string(), nlohmann::json()), 0);
    // A null JSON replaces the earlier file with exactly "null", with no newline.
    EXPECT_EQ(ReadAll(dir.File("KestroBench.json")), "null");
    // A single entry means no temporary file survives the write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(BenchResult, FolderInTheWayIsReportedAndNothingLeftBehind) {
    KestroTest::TempDir dir("kestro-bench-result");
    // A directory with the result file's name makes the write fail.
    std::filesystem::create_directory(dir.File("KestroBench.json"));
    const std::string log = KestroTest::CaptureLog([&] {
        EXPECT_EQ(WriteResultFile(dir.path().string(), nlohmann::json{{"outputs", nullptr}}),
                  BENCH_FILE_SYSTEM_ERROR);
    });
    EXPECT_NE(log.find("Failed to save result to"), std::string::npos) << log;
    // Only the blocking directory remains, so a failed write leaves nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A target folder that doesn't exist is reported as the same file system error.
    EXPECT_EQ(WriteResultFile(dir.File("missing"), nlohmann::json()), BENCH_FILE_SYSTEM_ERROR);
}

TEST(BenchResult, MeasurementsOfAnInput) {
    // A warm-up of 0, so all three records are measured.
    auto stats = std::make_shared<BenchStatsInterpreter>(0);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t us : {1000, 2000, 3000}) {
        auto record = stats->Build();
        record->decoding = StampOf(start);
        record->decoded = StampOf(start + std::chrono::microseconds(us));
        VideoFrameStats::Release(std::move(record));
    }
    nlohmann::json output{{"useCef", false}};
    RecordMeasurements(*stats, output);
    EXPECT_EQ(output["nbFrames"], 3);
    // The frame rate comes from the 2000 µs mean: 1,000,000 / 2000 = 500.
    EXPECT_EQ(output["decodingFps"], 500);
    EXPECT_EQ(output["minDecodingTime"], 1000);
    EXPECT_EQ(output["maxDecodingTime"], 3000);
    // Deviations of -1000, 0 and 1000 µs give sqrt(2,000,000 / 3) ≈ 816.5, truncated to 816.
    EXPECT_EQ(output["standardDeviation"], 816);
    EXPECT_TRUE(output.contains("timerMs"));
    EXPECT_FALSE(output.contains("error"));
}

TEST(BenchResult, NoMeasurementKeepsAnEarlierError) {
    // A warm-up of 10 and no record pushed leaves nothing to measure.
    auto stats = std::make_shared<BenchStatsInterpreter>(10);
    nlohmann::json fresh = nullptr;
    RecordMeasurements(*stats, fresh);
    // Indexing a null JSON by key turns it into an object that holds the error.
    EXPECT_EQ(fresh["error"], "No data to make stats");
    nlohmann::json failed{{"error", "Corrupted stream"}};
    RecordMeasurements(*stats, failed);
    // An earlier error is kept; the no-data message does not overwrite it.
    EXPECT_EQ(failed["error"], "Corrupted stream");
}

TEST(BenchResult, MissingInfosGiveNoMember) {
    // Default CpuInfos give a null member, so the result can leave it out.
    EXPECT_TRUE(CpuInfosMember(CpuInfos{}).is_null());
    EXPECT_TRUE(GpuInfosMember(std::nullopt).is_null());
    GpuInfos gpu;
    gpu.description = "i915";
    gpu.vendorId = 0x8086;
    const auto member = GpuInfosMember(gpu);
    EXPECT_EQ(member["vendorID"], 0x8086);
    EXPECT_EQ(member["AdapterLuid"], "0x00");
    // Nine members are expected however few fields were set; the LUID pair becomes one text.
    EXPECT_EQ(member.size(), 9u);
}

TEST(BenchResult, CpuModelName) {
    // Both the tab before the colon and the space after the value are trimmed.
    EXPECT_EQ(CpuModelName("processor\t: 0\nmodel name\t: Fancy CPU @ 3GHz \nflags: x\n"), "Fancy CPU @ 3GHz");
    EXPECT_EQ(CpuModelName("processor : 0\n"), "");
}

}  // namespace
