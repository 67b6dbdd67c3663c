// The benchmark's side of this desktop: the Linux platform, its SDL window
// manager as the benchmark's window and main loop, and the viewer's own
// video pipeline (FFmpeg file reader, FFmpeg decoder on its decoding
// thread, the window's GPU renderer and video painter, the composition
// manager) for one window.
//
// Everything here is made, driven and destroyed on the main thread; the
// pipeline's own threads (file reading, decoding, rendering) report through
// events posted to the window manager's loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bench/bench_ports.h"
#include "linux/linux_platform.h"
#include "video/src/decoding_options.h"

namespace KestroBenchLinux {

class LinuxBenchWindowSystem;

class LinuxBenchHost : public BenchHost {
  public:
    LinuxBenchHost();
    ~LinuxBenchHost() override;

    void InitPlatform(const std::string& programPath) override;
    // Null when SDL cannot start (no display).
    std::shared_ptr<BenchWindowSystem> CreateWindowSystem() override;
    // The platform's first triple whose decoder can decode here.
    std::optional<BenchPipelineKinds> SelectVideoPipeline() override;
    std::unique_ptr<BenchVideoPipeline> CreateVideoPipeline(BenchWindowSystem& windows) override;
    std::shared_ptr<BenchOverlay> CreateOverlay(const std::string& writeLocation,
                                                const std::string& resourcesPath) override;
    std::optional<std::string> GetWriteLocation() override;
    std::optional<std::string> GetResourcesPath() override;
    CpuInfos GetCpuInfos() override;

  private:
    std::unique_ptr<QOZ::LinuxPlatform> platform;
    std::shared_ptr<LinuxBenchWindowSystem> windows;
    DecodingOptions decoding;
};

}  // namespace KestroBenchLinux
