// CPU per frame of the decode wrapper (file reader -> queue -> decoding
// engine -> FFmpeg decoder -> buffers index -> a reader taking the pictures)
// against `ffmpeg -threads 1 -benchmark` on the same file, in the same run.
//
// Usage: bench_video_decode [scratch folder]. Streams are made with the
// ffmpeg command line first (which takes a while for 2160p and AV1).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/video_decoding_engine.h"
#include "video/src/video_file_reader_engine.h"

extern char** environ;

namespace {

// CPU seconds of the whole process, so the count includes the decoder's threads and the spinning
// painter thread.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs a command (argument vector) with its standard error in `errFile`.
int Run(const std::vector<std::string>& argv, const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error goes to errFile, created or truncated with mode 0600, and standard output
    // goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 means the command could not be started.
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Returns the exit code, or -1 when the child did not exit normally, for example after being
    // killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One test stream: a table label, a WxH size, a frame rate, a frame count, the ffmpeg encoder
// arguments and the file name in the scratch folder.
struct Stream {
    std::string name;
    std::string size;
    int rate;
    int frames;
    std::vector<std::string> codec;
    std::string file;
};

// Receives the decoder's callbacks and does nothing with them.
class NullListener : public VideoDecoderInterface {
  public:
    void ReportMetrics(std::uint64_t, std::int64_t) override {}
    void OnFirstFrameDecoded() override {}
    void OnCodecNotSupported(std::int32_t) override {}
    void OnResolutionNotSupported(std::uint64_t, std::uint64_t) override {}
    void OnRequireIFrame() override {}
    void OnFatalError() override {}
    void OnInitFailed() override {}
    void OnExtensionsReceived(std::uint64_t, const std::vector<std::shared_ptr<VideoHeaderExtension>>&) override {}
};

// Stores the frame count reported at end of file. It is atomic because the main loop in Wrapper
// polls it while the reader runs.
class Eof : public VideoFileReaderEngine::EofListener {
  public:
    void OnEndOfFile(std::uint64_t frames) override { read = frames; }
    std::atomic<std::uint64_t> read{0};
};

// CPU seconds per frame of the wrapper over the file.
double Wrapper(const std::string& file, std::uint64_t& decoded) {
    // The reader pushes into queue, the engine takes from queue and feeds the decoder, and the
    // decoder fills index for the painter thread.
    auto queue = std::make_shared<VideoFrameQueue>();
    auto index = std::make_shared<VideoBuffersIndex>();
    auto eof = std::make_shared<Eof>();
    auto decoder = std::make_shared<FFMPEGVideoDecoder>(std::make_shared<SoftVideoBufferHandler>(), index,
                                                        std::make_shared<NullListener>(), DecodingMode::Software, true);
    VideoDecodingEngine engine(queue, decoder, nullptr);
    VideoFileReaderEngine reader(std::make_unique<FFMPEGVideoFileReader>(nullptr, nullptr), queue, eof);
    // -1 signals that the decoder or the file reader failed to initialize.
    if (engine.InitDecoder() != 0 || reader.Init(file, nullptr) != 0) {
        return -1;
    }
    std::atomic<bool> stop{false};
    std::uint64_t taken = 0;
    const double start = CpuSeconds();
    // Stands in for a display by taking pictures as they come. It counts one picture each time the
    // read index differs from the last one taken.
    std::thread painter([&] {
        std::int32_t previous = -1;
        while (!stop) {
            const std::int32_t i = index->AcquireReadIndex(5, nullptr);
            if (i >= 0 && i != previous) {
                previous = i;
                ++taken;
            }
        }
    });
    engine.start();
    reader.Start();
    // Done when the file ended, the queue is empty and no picture came for
    // 300 ms (a decoder may hold its last pictures back).
    std::uint64_t last = 0;
    auto quietSince = std::chrono::steady_clock::now();
    // Polls every 20 ms and restarts the 300 ms quiet period whenever the decoded count changes.
    for (;;) {
        std::uint64_t done = 0;
        decoder->GetStats(&done);
        const auto now = std::chrono::steady_clock::now();
        if (done != last) {
            last = done;
            quietSince = now;
        }
        if (eof->read > 0 && queue->size() == 0 && now - quietSince > std::chrono::milliseconds(300)) {
            decoded = done;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    engine.stop();
    stop = true;
    painter.join();
    reader.Destroy();
    // For example, 0.48 CPU seconds over 240 decoded frames gives 2 ms per frame.
    return (CpuSeconds() - start) / static_cast<double>(decoded);
}

// Decodes the file single-threaded into the null muxer and reads the utime= and stime= values from
// ffmpeg's -benchmark line in standard error. The sum is divided by the stream's frame count.
// Returns -1 when no such line is found.
double Reference(const std::string& file, int frames, const std::string& folder) {
    const std::string err = folder + "/bench.txt";
    Run({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-threads", "1", "-benchmark", "-i", file, "-f", "null", "-"},
        err);
    std::ifstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("utime=");
        if (at != std::string::npos) {
            // stod reads the number after "utime=" and stops at the first character that is not
            // part of it; for example, "utime=0.512s" gives 0.512.
            const double user = std::stod(line.substr(at + 6));
            const auto sys = line.find("stime=");
            const double system = sys != std::string::npos ? std::stod(line.substr(sys + 6)) : 0.0;
            return (user + system) / frames;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // The scratch folder holds the generated streams and the standard-error logs.
    const std::string folder = argc > 1 ? argv[1] : "/tmp";
    std::vector<Stream> streams = {
        // Streams as the streamer sends them: no B-frames.
        {"H.264 1080p60", "1920x1080", 60, 240, {"-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-f", "h264"},
         "b1.h264"},
        {"H.264 2160p", "3840x2160", 30, 40, {"-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-f", "h264"},
         "b2.h264"},
        {"HEVC 1080p60", "1920x1080", 60, 120,
         {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "bframes=0:log-level=error", "-f", "hevc"},
         "b3.hevc"},
        {"HEVC 2160p", "3840x2160", 30, 20,
         {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "bframes=0:log-level=error", "-f", "hevc"},
         "b4.hevc"},
        {"AV1 1080p", "1920x1080", 30, 60, {"-c:v", "libsvtav1", "-preset", "12", "-f", "ivf"}, "b5.ivf"},
    };
    std::printf("| Stream | wrapper CPU/frame | ffmpeg -threads 1 CPU/frame | ratio |\n|---|---|---|---|\n");
    for (auto& s : streams) {
        const std::string path = folder + "/" + s.file;
        // Makes the stream from a testsrc2 pattern at the given size and rate, with the given
        // frame count and yuv420p pixels, then appends the encoder arguments and the output path.
        std::vector<std::string> make = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error",
                                         "-f", "lavfi", "-i",
                                         "testsrc2=size=" + s.size + ":rate=" + std::to_string(s.rate), "-frames:v",
                                         std::to_string(s.frames), "-pix_fmt", "yuv420p"};
        make.insert(make.end(), s.codec.begin(), s.codec.end());
        make.push_back(path);
        // A stream that fails to encode gets a table row saying so, and its benchmarks are
        // skipped.
        if (Run(make, folder + "/make.txt") != 0) {
            std::printf("| %s | could not be made | | |\n", s.name.c_str());
            continue;
        }
        std::uint64_t decoded = 0;
        const double ours = Wrapper(path, decoded);
        const double theirs = Reference(path, s.frames, folder);
        // The ratio is ours over theirs, and it is printed as 0 when the reference returned -1.
        std::printf("| %s | %.2f ms (%llu frames) | %.2f ms | %.3f |\n", s.name.c_str(), ours * 1000.0,
                    static_cast<unsigned long long>(decoded), theirs * 1000.0, theirs > 0 ? ours / theirs : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
