// The benchmark mode of KestroViewer: plays the video files of an input list
// one after another through the viewer's pipeline in one window, measures
// each frame's decoding and writes "KestroBench.json" when the run ends.
//
// Everything runs on the main thread, inside the window system's loop: the
// pipeline threads only post events, which the loop hands to HandleEvent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_ports.h"
#include "bench/bench_stats_interpreter.h"
#include "events/kestro_event.h"

struct BenchInput {
    std::string file;
    bool useCef = false;
    std::uint64_t bitrate = 0;
};

enum class BenchState : std::int32_t {
    Stopped = 0,
    Initializing = 1,
    Started = 2,
    Running = 3,
    FileOver = 4,
    BetweenInputs = 5,
};

class KestroBench {
  public:
    // An input still playing this long after its start ends with an error.
    static constexpr std::int64_t kInputTimeoutMs = 300000;
    // Pause between two inputs.
    static constexpr std::int64_t kNextInputDelayMs = 100;
    // Process exit codes.
    static constexpr int kExitOk = 0;
    static constexpr int kExitUnexpected = 1;
    static constexpr int kExitBadArguments = 2;
    static constexpr int kExitFileReader = 7;
    static constexpr int kExitOverlay = 8;

    explicit KestroBench(std::shared_ptr<BenchHost> host);
    ~KestroBench();
    KestroBench(const KestroBench&) = delete;
    KestroBench& operator=(const KestroBench&) = delete;

    // argv[1] names the input list; the result is the process exit code.
    int Run(int argc, char** argv);

    std::int32_t ParseJson(const nlohmann::json& document);
    std::int32_t Init(const std::string& programPath);
    std::int32_t Start();
    std::int32_t Stop();
    void HandleEvent(const KestroEvent& event);

    BenchState GetState() const { return m_State; }
    const std::vector<BenchInput>& GetInputs() const { return m_Inputs; }
    const nlohmann::json& GetResult() const { return m_Result; }

  private:
    std::int32_t StartNextBench();
    void StartNextBenchAsync();
    void EndCurrentBench();
    void RestartCurrentBench();
    std::int32_t StartOverlay();
    void RegisterCpuInfos();
    void RegisterGpuInfos();
    std::int32_t SaveResult();
    void KillTimeout();
    void OnTimeout();
    void EndWithError(const std::string& error);
    void OnKey(std::uint32_t key);
    void OnVideoDecoderCodecNotSupported(std::int32_t codec);
    void OnVideoDecoderResolutionNotSupported(std::uint64_t width, std::uint64_t height);
    bool InputActive() const { return m_State == BenchState::Running || m_State == BenchState::FileOver; }
    void ClearFrameQueue();

    template <typename T>
    void On(const T&) {}
    void On(const KestroWindowEvent& event);
    void On(const KestroKeyboardEvent& event);
    void On(const KestroQuitEvent& event);
    void On(const KestroVideoChannelFormatChangedEvent& event);
    void On(const KestroVideoConfigurationNotSupportedEvent& event);
    void On(const KestroVideoDecoderRequiresIFrameEvent& event);
    void On(const KestroVideoDecoderFatalErrorEvent& event);
    void On(const KestroVideoFileReaderEofEvent& event);
    void On(const KestroBenchBenchOverEvent& event);
    void On(const KestroBenchStartNextBenchEvent& event);

    std::shared_ptr<BenchHost> m_Host;
    std::shared_ptr<BenchOverlay> m_Overlay;
    std::shared_ptr<BenchStatsInterpreter> m_Stats;
    std::shared_ptr<BenchWindowSystem> m_Windows;
    std::unique_ptr<BenchVideoPipeline> m_Pipeline;
    std::shared_ptr<VideoFrameQueue> m_Queue;
    std::unique_ptr<VideoFileReaderEngine> m_FileReader;
    std::vector<BenchInput> m_Inputs;
    std::int32_t m_NonCefCount = 0;
    std::int32_t m_CurrentIndex = -1;
    BenchState m_State = BenchState::Stopped;
    bool m_RenderingStarted = false;
    bool m_HandlerRegistered = false;
    nlohmann::json m_CurrentOutput;
    nlohmann::json m_Result;
    std::int64_t m_TimerId = -1;
    std::int32_t m_WindowId = -1;
};

// Names the logs and the result use.
std::string BenchCodecName(std::int32_t codec);
std::string BenchDecoderKindName(std::int32_t kind);
std::string BenchRendererKindName(std::int32_t kind);
std::string BenchPainterKindName(std::int32_t kind);

// The "--bench" entry of KestroViewer: argv without "--bench" (argv[0] the
// program, argv[1] the input list). The caller has set the logger up and
// gives the platform's side of the run. Returns the process exit code.
int RunKestroBench(int argc, char** argv, std::shared_ptr<BenchHost> host);
