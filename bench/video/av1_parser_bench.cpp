// AV1::ObuParser::ParseFrameHeader over the temporal units of libaom and
// SVT-AV1 streams, against libavcodec's AV1 parser (av_parser_parse2) on the
// same units, in one process. Streams are made by the ffmpeg command line at
// start (in the folder of KESTRO_BENCH_DIR, default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "video/src/av1/obu_parser.h"

// Passed to posix_spawn so ffmpeg inherits this process's environment.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes 60 frames of a 1080p test pattern as a raw OBU file, reads the file back and splits it
// into temporal units, each made of whole OBUs.
std::vector<Bytes> MakeUnits(const std::string& encoder, const std::vector<std::string>& options) {
    const char* folder = std::getenv("KESTRO_BENCH_DIR");
    const std::string path = std::string(folder != nullptr ? folder : "/tmp") + "/av1_" + encoder + ".obu";
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                     "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v", "60",
                                     "-pix_fmt", "yuv420p", "-c:v", encoder};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-f", "obu", path});
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // ffmpeg's standard error is sent to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(path, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> units;
    std::size_t i = 0;
    while (i < stream.size()) {
        const std::size_t start = i;
        const std::uint8_t header = stream[i];
        // Bit 0x04 of the OBU header is the extension flag, which adds one header byte.
        i += (header & 0x04) ? 2 : 1;
        std::uint64_t size = 0;
        for (int k = 0; i < stream.size(); ++k) {
            const std::uint8_t byte = stream[i++];
            // The size is LEB128: 7 bits per byte, lowest group first, with the top bit marking
            // that another byte follows. For example, 0x80 0x01 gives 128.
            size |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        i += size;
        // Type 2 is the temporal delimiter, which opens a new unit. The first OBU opens one even
        // without a delimiter.
        if (((header >> 3) & 0x0F) == 2 || units.empty()) {
            units.emplace_back();
        }
        // Copies the whole OBU, including its header and size bytes, clamped to the end of the
        // stream.
        units.back().insert(units.back().end(), stream.begin() + static_cast<std::ptrdiff_t>(start),
                            stream.begin() + static_cast<std::ptrdiff_t>(std::min(i, stream.size())));
    }
    return units;
}

// Each stream is encoded once, on first use, and shared by both benchmarks and both arguments.
const std::vector<Bytes>& Units(int which) {
    static const std::vector<Bytes> aom = MakeUnits("libaom-av1", {"-cpu-used", "8", "-lag-in-frames", "0"});
    static const std::vector<Bytes> svt = MakeUnits("libsvtav1", {"-preset", "12"});
    return which == 0 ? aom : svt;
}

// Parses every unit on each iteration, reusing obus. bytes sums the unit sizes over all
// iterations.
void ObuParserHeaders(benchmark::State& state) {
    const auto& units = Units(static_cast<int>(state.range(0)));
    AV1::ObuParser parser;
    std::vector<std::shared_ptr<AV1::Obu>> obus;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& unit : units) {
            parser.ParseFrameHeader(unit.data(), unit.size(), obus);
            benchmark::DoNotOptimize(obus.data());
            bytes += unit.size();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * units.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void LibavcodecParser(benchmark::State& state) {
    const auto& units = Units(static_cast<int>(state.range(0)));
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_AV1);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AV1);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // Each copy gets AV_INPUT_BUFFER_PADDING_SIZE zero bytes after the data, as libavcodec's input
    // buffers require. The unpadded size is what gets passed to the parser.
    std::vector<std::vector<std::uint8_t>> padded;
    for (const auto& unit : units) {
        padded.emplace_back(unit);
        padded.back().resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < units.size(); ++k) {
            std::uint8_t* out = nullptr;
            int outSize = 0;
            // The same parser context runs across all units and iterations, so its state carries
            // over between calls.
            av_parser_parse2(parser, context, &out, &outSize, padded[k].data(), static_cast<int>(units[k].size()),
                             AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            benchmark::DoNotOptimize(out);
            bytes += units[k].size();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * units.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    avcodec_free_context(&context);
    av_parser_close(parser);
}

}  // namespace

// Argument 0: libaom, 1: SVT-AV1 (1080p, 60 frames).
BENCHMARK(ObuParserHeaders)->Arg(0)->Arg(1);
BENCHMARK(LibavcodecParser)->Arg(0)->Arg(1);
