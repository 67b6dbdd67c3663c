/*
 * Builds the benchmark test world: a fake host with windows, video pipeline, file reader and
 * overlay. They log their notable calls as strings in World::calls and take their results from
 * World fields a test sets beforehand. RunBench builds a KestroBench on a fresh fake host and runs
 * it with the given arguments. The fake main loop runs posted events on a simulated clock,
 * stepping by stepMs until it is stopped or maxRunMs is reached. When decoding starts, the fake
 * pipeline replays the whole FakeFile at once, so a run's course follows from that file and the
 * World settings.
 */
#include "kestro_bench_fixture.h"

#include <algorithm>
#include <fstream>

namespace BenchTest {

int World::Count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// The bytes on disk are never read; the path maps to the FakeFile that the reader and pipeline
// look up.
std::string World::AddFile(const std::string& name, FakeFile file) {
    const std::string path = dir.File(name);
    std::ofstream(path) << "not really a video";
    files[path] = file;
    return path;
}

std::string World::WriteInputs(const std::string& json) {
    const std::string path = dir.File("inputs.json");
    std::ofstream(path) << json;
    return path;
}

// Posts only a key-down with the key as its code point; it is handled on the loop's next turn.
void World::Key(char key) {
    KestroKeyboardEvent event;
    event.down = true;
    event.codePoint = static_cast<std::uint8_t>(key);
    loop.PostEvent(MakeKestroEvent(event));
}

FakeFileReader::FakeFileReader(World& world) : VideoFileReaderEngine(nullptr, nullptr, nullptr), m_World(world) {}

std::int32_t FakeFileReader::Init(const std::string& path, std::shared_ptr<VideoStatsBuilder> statsBuilder) {
    m_World.calls.push_back("reader.init " + path);
    // Clears any earlier file first, so calling Init again starts over.
    Destroy();
    // at() throws for a path that was not added with AddFile.
    const FakeFile& file = m_World.files.at(path);
    if (file.initFails) {
        return kReaderFailed;
    }
    m_Path = path;
    m_Builder = std::move(statsBuilder);
    // A codec of 0 gives a zero size and no file, while Init still returns kOk.
    m_Info = VideoFileInfo{file.codec, file.codec == 0 ? 0 : file.width, file.codec == 0 ? 0 : file.height, 0};
    m_HasFile = file.codec != 0;
    return kOk;
}

std::int32_t FakeFileReader::Destroy() {
    m_Playing = false;
    m_HasFile = false;
    m_Builder.reset();
    return kOk;
}

// Unlike Play and Pause, Start and Stop leave no entry in calls.
std::int32_t FakeFileReader::Start() {
    // startFails makes Start return kNotInitialized without playing.
    if (m_World.files.at(m_Path).startFails) {
        return kNotInitialized;
    }
    m_Playing = true;
    return kOk;
}

std::int32_t FakeFileReader::Stop() {
    m_Playing = false;
    return kOk;
}

std::int32_t FakeFileReader::Play() {
    m_World.calls.push_back("reader.play");
    m_Playing = true;
    return kOk;
}

std::int32_t FakeFileReader::Pause() {
    m_World.calls.push_back("reader.pause");
    m_Playing = false;
    return kOk;
}

namespace {

// A steady-clock time point as the frame records stamp it.
inline std::int64_t StampOf(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

class FakeWindows : public BenchWindowSystem {
  public:
    explicit FakeWindows(World& world) : m_World(world) {}
    EventLoopAbstract& Loop() override { return m_World.loop; }
    // The fullscreen flag lives in World, so tests see both the initial request and later toggles.
    std::int32_t CreateWindow(std::int32_t, bool fullscreen, float) override {
        m_World.fullscreen = fullscreen;
        return m_World.windowId;
    }
    // Only the world's window id has a size, 1536x864; any other id reads 0.
    std::uint64_t GetWindowWidth(std::int32_t id) override { return id == m_World.windowId ? 1536 : 0; }
    std::uint64_t GetWindowHeight(std::int32_t id) override { return id == m_World.windowId ? 864 : 0; }
    void ShowWindow(std::int32_t) override { m_World.calls.push_back("window.show"); }
    void HideWindow(std::int32_t) override { m_World.calls.push_back("window.hide"); }
    bool IsWindowFullscreen(std::int32_t id) override { return id == m_World.windowId && m_World.fullscreen; }
    void SetWindowFullscreen(std::int32_t id, bool on) override {
        if (id == m_World.windowId) {
            m_World.fullscreen = on;
        }
    }
    void RunMainLoop() override {
        m_World.calls.push_back("loop.run");
        // Each turn runs posted events, then the test's onTurn hook at the simulated time, then
        // moves the clock on by stepMs; maxRunMs ends runs that never stop.
        while (!m_World.loopStopped && m_World.loop.Now() < m_World.maxRunMs) {
            m_World.loop.RunPending();
            // An event of this turn may have stopped the loop; onTurn and the clock step are then
            // skipped.
            if (m_World.loopStopped) {
                break;
            }
            if (m_World.onTurn) {
                m_World.onTurn(m_World.loop.Now());
            }
            m_World.loop.AdvanceBy(m_World.stepMs);
        }
    }
    void StopMainLoop() override {
        m_World.calls.push_back("loop.stop");
        m_World.loopStopped = true;
    }

  private:
    World& m_World;
};

class FakePipeline : public BenchVideoPipeline {
  public:
    explicit FakePipeline(World& world) : m_World(world) {}
    std::int32_t InitRenderer(const BenchPipelineKinds&, std::int32_t, std::uint64_t, std::uint64_t) override {
        return m_World.rendererResult;
    }
    bool InitPainter(const BenchPipelineKinds&) override { return m_World.painterOk; }
    std::int32_t InitDecoder(const BenchPipelineKinds&, std::shared_ptr<VideoFrameQueue>, std::int32_t) override {
        return m_World.decoderResult;
    }
    std::unique_ptr<VideoFileReaderEngine> CreateFileReader(
        std::shared_ptr<VideoFrameQueue>, std::shared_ptr<VideoFileReaderEngine::EofListener> observer,
        std::int32_t) override {
        auto reader = std::make_unique<FakeFileReader>(m_World);
        // The world keeps a non-owning pointer to the reader; StartDecoding reads the path and
        // stats builder through it, so the reader must have been created and initialised first.
        m_World.reader = reader.get();
        m_World.observer = std::move(observer);
        return reader;
    }
    std::optional<GpuInfos> GetGpuInfos() override { return std::nullopt; }
    void StartRendering() override { m_World.calls.push_back("rendering.start"); }
    void StopRendering() override { m_World.calls.push_back("rendering.stop"); }

    // Plays the whole file at once: records of decoded frames come back,
    // but the held-back ones only when drained.
    void StartDecoding() override {
        m_World.calls.push_back("decoding.start");
        const FakeFile& file = m_World.files.at(m_World.reader->Path());
        m_Builder = m_World.reader->Builder();
        m_Held = 0;
        auto& loop = m_World.loop;
        // "hang" posts nothing and releases no record, so only maxRunMs or the test's hook ends
        // the run.
        if (file.failure == "hang") {
            return;
        }
        // Each of these failures posts a single decoder event in place of any frame.
        if (file.failure == "corrupt") {
            loop.PostEvent(MakeKestroEvent(KestroVideoDecoderRequiresIFrameEvent{}));
            return;
        }
        if (file.failure == "fatal") {
            loop.PostEvent(MakeKestroEvent(KestroVideoDecoderFatalErrorEvent{}));
            return;
        }
        if (file.failure == "codec") {
            KestroVideoConfigurationNotSupportedEvent event;
            event.codec = 3;
            loop.PostEvent(MakeKestroEvent(event));
            return;
        }
        if (file.failure == "resolution") {
            KestroVideoConfigurationNotSupportedEvent event;
            event.width = 8192;
            event.height = 4320;
            loop.PostEvent(MakeKestroEvent(event));
            return;
        }
        // A normal file posts the format change, releases all frames but the held-back ones, then
        // reports the end of file.
        KestroVideoChannelFormatChangedEvent format;
        format.codec = file.codec;
        loop.PostEvent(MakeKestroEvent(format));
        // Records are released synchronously here, not through the loop, so the stats have them
        // before any posted event runs.
        for (int i = 0; i < file.frames - file.heldBack; ++i) {
            Decode(file.decodeUs);
        }
        m_Held = file.heldBack;
        m_DecodeUs = file.decodeUs;
        // The observer gets the full frame count, while heldBack frames still wait for
        // DrainDecoding.
        m_World.observer->OnEndOfFile(static_cast<std::uint64_t>(file.frames));
    }
    void StopDecoding() override {
        m_World.calls.push_back("decoding.stop");
        // Dropping the builder keeps a later drain from producing records.
        m_Builder.reset();
    }
    void DrainDecoding() override {
        m_World.calls.push_back("decoding.drain");
        // Stops early when StopDecoding ran first, since the builder is gone by then.
        for (; m_Held > 0 && m_Builder; --m_Held) {
            Decode(m_DecodeUs);
        }
    }
    void OnWindowSizeChanged(std::uint64_t width, std::uint64_t height) override {
        m_World.calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
    }
    bool SetStreamGeometry(std::int32_t) override { return true; }

  private:
    // Stamps each record as decoded in exactly `us` microseconds, so measurements equal decodeUs
    // however fast the test runs.
    void Decode(std::int64_t us) {
        auto record = m_Builder->Build();
        const auto start = std::chrono::steady_clock::now();
        record->decoding = StampOf(start);
        record->decoded = StampOf(start + std::chrono::microseconds(us));
        VideoFrameStats::Release(std::move(record));
    }

    World& m_World;
    std::shared_ptr<VideoStatsBuilder> m_Builder;
    int m_Held = 0;
    std::int64_t m_DecodeUs = 0;
};

class FakeOverlay : public BenchOverlay {
  public:
    explicit FakeOverlay(World& world) : m_World(world) {}
    // Init and Start both return World values, so tests can make the overlay fail at either step.
    std::int32_t Init() override {
        m_World.calls.push_back("overlay.init");
        return m_World.overlayInit;
    }
    std::int32_t Start() override {
        m_World.calls.push_back("overlay.start");
        return m_World.overlayStart;
    }
    void OnWindowSizeChanged(std::uint64_t, std::uint64_t) override {}

  private:
    World& m_World;
};

class FakeHost : public BenchHost {
  public:
    explicit FakeHost(World& world) : m_World(world) {}
    void InitPlatform(const std::string&) override {}
    std::shared_ptr<BenchWindowSystem> CreateWindowSystem() override { return std::make_shared<FakeWindows>(m_World); }
    std::optional<BenchPipelineKinds> SelectVideoPipeline() override {
        if (!m_World.hasPipeline) {
            return std::nullopt;
        }
        // Every run with hasPipeline gets the same fixed kinds.
        return BenchPipelineKinds{3, 8, 9};
    }
    std::unique_ptr<BenchVideoPipeline> CreateVideoPipeline(BenchWindowSystem&) override {
        return std::make_unique<FakePipeline>(m_World);
    }
    std::shared_ptr<BenchOverlay> CreateOverlay(const std::string&, const std::string&) override {
        m_World.calls.push_back("overlay.create");
        return std::make_shared<FakeOverlay>(m_World);
    }
    std::optional<std::string> GetWriteLocation() override {
        if (!m_World.hasWriteLocation) {
            return std::nullopt;
        }
        return m_World.WriteLocation();
    }
    // The resources path is the same folder, even when hasWriteLocation is false.
    std::optional<std::string> GetResourcesPath() override { return m_World.WriteLocation(); }
    // 1 << 30 bytes, one GiB of memory.
    CpuInfos GetCpuInfos() override { return CpuInfos{"Fake CPU", 4, 1 << 30}; }

  private:
    World& m_World;
};

}  // namespace

std::shared_ptr<BenchHost> MakeHost(World& world) { return std::make_shared<FakeHost>(world); }

int RunBench(World& world, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        // The pointers point into args, which lives until Run returns; the trailing null ends argv
        // as in C, while argc leaves it out.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Each run gets a new host over the same World, so calls keep adding up across runs.
    KestroBench bench(MakeHost(world));
    return bench.Run(static_cast<int>(args.size()), argv.data());
}

int RunBench(World& world, const std::string& inputsPath) {
    // The program name comes first, then the inputs file as the only argument.
    return RunBench(world, std::vector<std::string>{"KestroViewer", inputsPath});
}

}  // namespace BenchTest
