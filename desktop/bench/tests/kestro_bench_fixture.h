// Fakes of everything the benchmark runner drives: a window system on a
// manual-clock loop, a pipeline that "decodes" scripted files synchronously
// and a file reader engine that only records what it is asked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/kestro_bench.h"
#include "events/manual_event_loop.h"
#include "testing/temp_dir.h"

namespace BenchTest {

// How a scripted file behaves.
struct FakeFile {
    int frames = 0;
    std::int32_t codec = 2;  // 0: no stream description
    std::uint64_t width = 640;
    std::uint64_t height = 360;
    int heldBack = 0;     // frames that only come back when the decoder is drained
    bool initFails = false;
    bool startFails = false;
    // "", "corrupt", "fatal", "codec", "resolution" or "hang" (no frame ever).
    std::string failure;
    std::int64_t decodeUs = 2000;
};

struct World {
    KestroTest::TempDir dir{"kestro-bench"};
    std::map<std::string, FakeFile> files;  // by path
    std::vector<std::string> calls;
    int Count(const std::string& call) const;

    // Host.
    bool hasPipeline = true;
    bool hasWriteLocation = true;
    std::int32_t windowId = 7;
    std::int32_t rendererResult = 0;
    bool painterOk = true;
    std::int32_t decoderResult = 0;
    std::int32_t overlayInit = 0;
    std::int32_t overlayStart = 0;

    // Window system.
    ManualEventLoop loop;
    bool loopStopped = false;
    bool fullscreen = false;
    std::int64_t stepMs = 50;
    std::int64_t maxRunMs = 2 * 60 * 60 * 1000;
    // Called on every turn of the main loop with the loop's time.
    std::function<void(std::int64_t)> onTurn;

    // Pipeline side.
    class FakeFileReader* reader = nullptr;
    std::shared_ptr<VideoFileReaderEngine::EofListener> observer;

    std::string WriteLocation() const { return dir.path().string(); }
    std::string ResultPath() const { return dir.File("KestroBench.json"); }
    // Makes the file on disk and scripts it; returns its path.
    std::string AddFile(const std::string& name, FakeFile file);
    // Writes the input list and returns its path.
    std::string WriteInputs(const std::string& json);
    void Key(char key);
};

class FakeFileReader : public VideoFileReaderEngine {
  public:
    explicit FakeFileReader(World& world);
    std::int32_t Init(const std::string& path, std::shared_ptr<VideoStatsBuilder> statsBuilder) override;
    std::int32_t Destroy() override;
    std::int32_t Start() override;
    std::int32_t Stop() override;
    std::int32_t Play() override;
    std::int32_t Pause() override;
    bool IsPlaying() const override { return m_Playing; }
    const VideoFileInfo* GetVideoInfo() const override { return m_HasFile ? &m_Info : nullptr; }

    const std::string& Path() const { return m_Path; }
    std::shared_ptr<VideoStatsBuilder> Builder() const { return m_Builder; }

  private:
    World& m_World;
    std::string m_Path;
    std::shared_ptr<VideoStatsBuilder> m_Builder;
    VideoFileInfo m_Info;
    bool m_HasFile = false;
    bool m_Playing = false;
};

std::shared_ptr<BenchHost> MakeHost(World& world);

// Runs the runner as `KestroViewer --bench <inputs>` would.
int RunBench(World& world, const std::string& inputsPath);
int RunBench(World& world, std::vector<std::string> args);

}  // namespace BenchTest
