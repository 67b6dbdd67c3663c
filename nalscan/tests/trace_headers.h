// ffmpeg's trace_headers bitstream filter as an independent reader: the
// syntax elements it prints for every parameter set and slice header of a
// stream, set against what nalscan parsed from the same NAL units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "nalscan/nalscan.h"

namespace nalscan_test {

struct TracedElement {
    size_t pos = 0;   // bit position in the NAL unit, header included
    size_t bits = 0;  // bits the element took
    std::string name;
    int64_t value = 0;
};

struct TracedUnit {
    std::string title;  // "Sequence Parameter Set", "Slice Header", ...
    std::vector<TracedElement> elements;
};

// Every unit ffmpeg traced in the stream's packets, in stream order (the
// extradata copy ffmpeg traces first is left out). Empty when ffmpeg failed.
std::vector<TracedUnit> TraceHeaders(const std::string& file);

// What one comparison found: elements compared, mismatches (as text), and
// names no field of nalscan stands for.
struct TraceComparison {
    int compared = 0;
    std::vector<std::string> mismatches;
    std::set<std::string> unknown;
};

// `unit` against what `h` holds right after reading the same NAL unit; for a
// slice, nalscan's header length is also set against where the traced header
// ends.
void CompareH264(const TracedUnit& unit, const h264_stream_t& h, TraceComparison& out);
void CompareHevc(const TracedUnit& unit, const hevc_stream_t& h, TraceComparison& out);

// The trace's title for a NAL unit type, or "" for one that is not compared.
std::string H264TraceTitle(int nalUnitType);
std::string HevcTraceTitle(int nalUnitType);

}  // namespace nalscan_test
