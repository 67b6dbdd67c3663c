#include "renderer/bench_entry.h"

#include <iostream>
#include <memory>
#include <string>

#include "bench/kestro_bench.h"
#include "bench/linux_bench_host.h"
#include "linux/write_location.h"
#include "logger/logger.h"

namespace KestroRenderer {

namespace {

constexpr const char* kBenchLogName = "KestroBench.log";
constexpr const char* kBenchLogVersion = "1.0.0";

// Everything the benchmark does goes to its own log file in the folder of
// its result, at the most verbose level and exported nowhere.
void SetupBenchLog() {
    std::string folder;
    if (!QOZ::GetWriteLocation(folder)) {
        std::cout << "Failed to get log path" << std::endl;
        return;
    }
    Kestro::LogResourceInfo context;
    context.serviceVersion = kBenchLogVersion;
    auto& logger = Kestro::SpdlogLogger::Instance();
    logger.SetConsoleFallbackEnabled(true);
    if (!logger.Init(folder + "/" + kBenchLogName, false, Kestro::LogLevel::Verbose, {}, context)) {
        std::cout << "logger: failed to init logger" << std::endl;
    }
}

}  // namespace

int32_t RunBench(int argc, char** argv) {
    SetupBenchLog();
    const int result = RunKestroBench(argc, argv, std::make_shared<KestroBenchLinux::LinuxBenchHost>());
    Kestro::SpdlogLogger::Instance().Shutdown();
    return result;
}

}  // namespace KestroRenderer
