// The benchmark's result document: the CPU and GPU members, the measured
// figures of one input and the file "KestroBench.json". Main thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_stats_interpreter.h"
#include "bench/system_infos.h"

inline constexpr const char* kBenchResultFileName = "KestroBench.json";

// "0x" then the high part and the low part in lower-case hexadecimal
// without leading zeros (a negative high part as its two's complement).
std::string AdapterLuidText(std::int64_t high, std::uint64_t low);

// Logs the CPU description and gives the "cpuInfos" member, or null (with a
// warning) when the description is empty.
nlohmann::json CpuInfosMember(const CpuInfos& infos);
// Same for "gpuInfos"; null without GPU information.
nlohmann::json GpuInfosMember(const std::optional<GpuInfos>& infos);

// Logs the input's figures and writes them into its output record; without
// a measured frame the record gets "error" "No data to make stats" unless it
// already has an error.
void RecordMeasurements(const BenchStatsInterpreter& stats, nlohmann::json& output);

// Indent 4, keys in byte order, UTF-8, no newline after the last brace.
std::string SerializeResult(const nlohmann::json& result);

// Replaces folder/KestroBench.json with the serialised result: the text goes
// to a temporary file in the folder first, then is renamed over the old one,
// so a failed write never leaves a truncated result. 0, or
// BENCH_FILE_SYSTEM_ERROR with an error line.
std::int32_t WriteResultFile(const std::string& folder, const nlohmann::json& result);
