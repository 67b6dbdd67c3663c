// What the benchmark's result says about the machine: the CPU from the
// kernel's /proc files, the first DRM graphics device from /sys. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct CpuInfos {
    std::string description;  // empty when unknown
    std::uint64_t nbCores = 0;
    std::uint64_t systemMemory = 0;  // bytes
};

struct GpuInfos {
    std::string description;
    std::uint32_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::uint32_t subSysId = 0;
    std::uint32_t revisionId = 0;
    std::uint64_t dedicatedVideoMemory = 0;
    std::uint64_t dedicatedSystemMemory = 0;
    std::uint64_t sharedSystemMemory = 0;
    std::uint64_t adapterLuidLow = 0;
    std::int64_t adapterLuidHigh = 0;
};

// "model name" of /proc/cpuinfo, the online cores and the total memory.
CpuInfos GetCpuInfos();
// The first /sys/class/drm/cardN device: its PCI ids and its driver's name;
// none without a DRM device.
std::optional<GpuInfos> GetGpuInfos(const std::string& drmRoot = "/sys/class/drm");

// The "model name" value of a /proc/cpuinfo text; empty when it has none.
std::string CpuModelName(const std::string& cpuinfo);
