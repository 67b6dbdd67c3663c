/*
 * Builds the JSON pieces of the benchmark result and writes the file. The CPU and GPU members log
 * their fields and become null when the platform gives nothing. RecordMeasurements reads the
 * figures from a BenchStatsInterpreter, logs them and stores them in one input's record.
 * WriteResultFile serialises the finished document and swaps it in through a temporary file.
 */
#include "bench/bench_result.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

// Both parts are printed without padding, e.g. high 0x12 and low 0xABC give "0x12abc", and high -1
// prints as ffffffffffffffff.
std::string AdapterLuidText(std::int64_t high, std::uint64_t low) {
    return fmt::format("0x{:x}{:x}", static_cast<std::uint64_t>(high), low);
}

// An empty description counts as no CPU information, and the member becomes JSON null.
nlohmann::json CpuInfosMember(const CpuInfos& infos) {
    if (infos.description.empty()) {
        KLOG_WARN("Cpu infos is not available on this platform");
        return nullptr;
    }
    KLOG_INFO("----------CPU INFOS----------");
    KLOG_INFO("description : {}", infos.description);
    KLOG_INFO("nb cores : {}", infos.nbCores);
    KLOG_INFO("system memory : {}", infos.systemMemory);
    return nlohmann::json{{"description", infos.description},
                          {"nbCores", infos.nbCores},
                          {"systemMemory", infos.systemMemory}};
}

nlohmann::json GpuInfosMember(const std::optional<GpuInfos>& infos) {
    if (!infos) {
        KLOG_WARN("Gpu infos is not available on this platform");
        return nullptr;
    }
    const std::string luid = AdapterLuidText(infos->adapterLuidHigh, infos->adapterLuidLow);
    KLOG_INFO("----------GPU INFOS----------");
    KLOG_INFO("description : {}", infos->description);
    KLOG_INFO("vendor id : {}", infos->vendorId);
    KLOG_INFO("device id : {}", infos->deviceId);
    KLOG_INFO("sub system id : {}", infos->subSysId);
    KLOG_INFO("revision id : {}", infos->revisionId);
    KLOG_INFO("dedicated video memory : {}", infos->dedicatedVideoMemory);
    KLOG_INFO("dedicated sys memory : {}", infos->dedicatedSystemMemory);
    KLOG_INFO("shared system memory : {}", infos->sharedSystemMemory);
    KLOG_INFO("adapter luid : {}", luid);
    return nlohmann::json{{"AdapterLuid", luid},
                          {"dedicatedSystemMemory", infos->dedicatedSystemMemory},
                          {"dedicatedVideoMemory", infos->dedicatedVideoMemory},
                          {"description", infos->description},
                          {"deviceID", infos->deviceId},
                          {"revisionID", infos->revisionId},
                          {"sharedSystemMemory", infos->sharedSystemMemory},
                          {"subSysID", infos->subSysId},
                          {"vendorID", infos->vendorId}};
}

void RecordMeasurements(const BenchStatsInterpreter& stats, nlohmann::json& output) {
    KLOG_INFO("-----BENCHMARK RESULT-----");
    const std::uint64_t frames = stats.GetNbFrames();
    // With no measured frame every getter would return kNoValue, so no figures are written at all.
    if (frames == 0) {
        KLOG_INFO("No data to make stats");
        // An existing "error" is kept; a record that is not yet an object gets the member added.
        if (!output.is_object() || !output.contains("error")) {
            output["error"] = "No data to make stats";
        }
        return;
    }
    const std::int64_t timerMs = stats.GetTimerMs();
    const std::uint64_t fps = stats.GetDecodingFps();
    const std::uint64_t minUs = stats.GetMinDecodingTime();
    const std::uint64_t maxUs = stats.GetMaxDecodingTime();
    const std::uint64_t meanUs = stats.GetMeanDecodingTime();
    const std::uint64_t deviationUs = stats.GetStandardDeviation();
    KLOG_INFO("Frames : {}", frames);
    KLOG_INFO("Time : {:.3f}", static_cast<float>(timerMs) / 1000.0f);
    KLOG_INFO("Fps : {}", fps);
    KLOG_INFO("Min decoding time : {}", static_cast<double>(minUs) / 1000.0);
    KLOG_INFO("Max decoding time : {}", static_cast<double>(maxUs) / 1000.0);
    KLOG_INFO("Mean decoding time: {}", static_cast<double>(meanUs) / 1000.0);
    KLOG_INFO("Standard deviation : {}", static_cast<double>(deviationUs) / 1000.0);
    // The spread as a share of the mean, e.g. mean 2000 us and deviation 150 us give 7.50 %; a
    // zero mean gives 0 instead of dividing.
    const double percent =
        meanUs == 0 ? 0.0 : static_cast<double>(deviationUs) / static_cast<double>(meanUs) * 100.0;
    KLOG_INFO("Standard deviation (% of mean) : {:.2f} %", percent);
    output["nbFrames"] = frames;
    // A negative span is stored as 0 because the field is unsigned.
    output["timerMs"] = static_cast<std::uint64_t>(timerMs < 0 ? 0 : timerMs);
    output["decodingFps"] = fps;
    output["minDecodingTime"] = static_cast<std::int64_t>(minUs);
    output["maxDecodingTime"] = static_cast<std::int64_t>(maxUs);
    output["standardDeviation"] = static_cast<std::int64_t>(deviationUs);
}

std::string SerializeResult(const nlohmann::json& result) {
    // File names and codec names may hold bytes that are not UTF-8: replace
    // them rather than fail the whole result.
    return result.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int32_t WriteResultFile(const std::string& folder, const nlohmann::json& result) {
    const std::string text = SerializeResult(result);
    const std::string path = folder + "/" + kBenchResultFileName;
    std::string temp = path + ".XXXXXX";
    // The temporary file sits in the same folder so that the final rename stays on one file
    // system.
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        KLOG_ERROR("Failed to save result to {}: {}", path, std::strerror(errno));
        return BENCH_FILE_SYSTEM_ERROR;
    }
    // Owner read and write only.
    fchmod(fd, 0600);
    std::size_t written = 0;
    int error = 0;
    // Loops until every byte is written, because write can accept only part of the buffer; EINTR
    // retries the call and any other error stops the loop.
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // fsync runs before the rename, so the name never points to a file whose data has not reached
    // the disk.
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    // Only the first error is kept; a close failure counts only when nothing failed before it.
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    // On any failure the temporary file is removed and any earlier result file is left as it was.
    if (error != 0) {
        unlink(temp.c_str());
        KLOG_ERROR("Failed to save result to {}: {}", path, std::strerror(error));
        return BENCH_FILE_SYSTEM_ERROR;
    }
    return 0;
}
