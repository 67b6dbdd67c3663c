// nalscan throughput: the NAL walk against a memchr scan and memcpy, RBSP
// conversion of slice-sized payloads against memcpy, parameter-set and slice
// header reading per NAL unit, and the cost of a stream object.
//
// The streams are synthetic Annex B data shaped like encoder output: start
// codes every few kilobytes and random payload bytes with the emulation
// prevention an encoder would add. A real SPS/PPS/slice set, made once with
// the ffmpeg CLI when it is installed, feeds the header-reading benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nalscan/nalscan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Adds emulation prevention: after two zero bytes, a byte of 0 to 3 gets a 0x03 inserted before
// it, and the zero count restarts. For example, 00 00 01 becomes 00 00 03 01, so no start code can
// appear inside a payload. The reserve is only an estimate; the vector grows if more escapes are
// needed.
Bytes Escape(const Bytes& rbsp) {
    Bytes out;
    out.reserve(rbsp.size() + rbsp.size() / 64);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros == 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// ~64 MiB of NAL units of 1 to 16 KiB of uniformly random bytes, as
// entropy-coded slice data is, escaped as an encoder would.
const Bytes& AnnexB() {
    // A static local, so the 64 MiB stream is built once, on first use. The fixed seed gives the
    // same bytes on every run. The loop can overshoot 64 MiB by one unit plus its escapes, which
    // the 70 MiB reserve covers.
    static Bytes stream = [] {
        std::mt19937 rng(42);
        Bytes s;
        s.reserve(70u << 20);
        while (s.size() < (64u << 20)) {
            // Payload sizes run from 1024 to 16383 bytes.
            size_t n = 1024 + rng() % (15 * 1024);
            Bytes payload(n);
            for (auto& b : payload) b = static_cast<uint8_t>(rng());
            // Every unit gets the same fixed first byte, written before escaping.
            payload[0] = 0x41;
            Bytes nal = Escape(payload);
            s.insert(s.end(), {0, 0, 0, 1});
            s.insert(s.end(), nal.begin(), nal.end());
        }
        return s;
    }();
    return stream;
}

void BM_FindNalUnit(benchmark::State& state) {
    // The stream is copied because find_nal_unit is given a non-const pointer, and AnnexB hands
    // out a const reference.
    Bytes s = AnnexB();
    size_t units = 0;
    for (auto _ : state) {
        uint8_t* p = s.data();
        int left = static_cast<int>(s.size());
        int start, end, sc;
        // `end` is measured from `p`, so moving both by it continues after the unit just found.
        // `units` grows across all iterations, and is divided by the iteration count for a
        // per-pass figure.
        while (left >= 3 && find_nal_unit(p, left, &start, &end, &sc) > 0) {
            p += end;
            left -= end;
            units++;
        }
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["nal_units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindNalUnit)->Unit(benchmark::kMillisecond);

// Reference: find every 00 00 01 with memchr for the zero bytes.
void BM_MemchrStartCodeScan(benchmark::State& state) {
    const Bytes& s = AnnexB();
    size_t hits = 0;
    for (auto _ : state) {
        const uint8_t* p = s.data();
        const uint8_t* end = s.data() + s.size();
        while (end - p >= 3) {
            // The search stops two bytes before the end, so z[1] and z[2] are always in bounds.
            // Moving on from z + 1 also finds start codes that overlap a previous zero.
            const uint8_t* z = static_cast<const uint8_t*>(memchr(p, 0, static_cast<size_t>(end - p - 2)));
            if (z == nullptr) break;
            if (z[1] == 0 && z[2] == 1) hits++;
            p = z + 1;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_MemchrStartCodeScan)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
    const Bytes& s = AnnexB();
    Bytes dst(s.size());
    for (auto _ : state) {
        memcpy(dst.data(), s.data(), s.size());
        // ClobberMemory keeps the compiler from dropping the copy, since `dst` is never read.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// One 64 KiB slice payload, escaped the same way, with its own fixed seed.
const Bytes& SliceNal() {
    static Bytes nal = [] {
        std::mt19937 rng(7);
        Bytes payload(64 * 1024);
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        payload[0] = 0x41;
        return Escape(payload);
    }();
    return nal;
}

void BM_NalToRbsp(benchmark::State& state) {
    const Bytes& nal = SliceNal();
    Bytes out(nal.size());
    for (auto _ : state) {
        uint64_t n = 0;
        // `out` is as large as the escaped input, and the buffer is reused on every pass.
        nal_to_rbsp(nal.data(), nal.size(), 1, out.data(), &n);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nal.size()));
}
BENCHMARK(BM_NalToRbsp);

void BM_MemcpySlice(benchmark::State& state) {
    const Bytes& nal = SliceNal();
    Bytes out(nal.size());
    for (auto _ : state) {
        memcpy(out.data(), nal.data(), nal.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nal.size()));
}
BENCHMARK(BM_MemcpySlice);

// Header NAL units of a real H.264 stream (SPS, PPS, first slices), made once.
std::vector<Bytes> RealNals(const char* codec, const char* format) {
    std::vector<Bytes> nals;
    std::string path = std::string("/tmp/nalscan_bench_") + codec + "." + format;
    // Encodes 30 frames of ffmpeg's built-in 720p test pattern into a raw stream at `path`. If
    // ffmpeg is missing or fails, the empty result makes the benchmark skip with an error.
    std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 "
                                  "-frames:v 30 -c:v ") +
                      codec + " -x265-params log-level=error -f " + format + " " + path;
    if (std::system(cmd.c_str()) != 0) return nals;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return nals;
    Bytes s;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.insert(s.end(), buf, buf + n);
    fclose(f);
    std::remove(path.c_str());
    uint8_t* p = s.data();
    int left = static_cast<int>(s.size());
    int start, end, sc;
    // Each unit is stored as the bytes from `start` to `end` that find_nal_unit reports, then the
    // scan moves past it.
    while (left >= 3 && find_nal_unit(p, left, &start, &end, &sc) > 0) {
        nals.emplace_back(p + start, p + end);
        p += end;
        left -= end;
    }
    return nals;
}

void BM_H264ReadNalUnits(benchmark::State& state) {
    // Static, so ffmpeg runs once per process even though the benchmark function is called several
    // times.
    static std::vector<Bytes> nals = RealNals("libx264", "h264");
    if (nals.empty()) {
        state.SkipWithError("ffmpeg not available");
        return;
    }
    // One stream object serves every unit and iteration, so its allocation is not timed.
    h264_stream_t* h = h264_new();
    size_t count = 0;
    for (auto _ : state) {
        for (auto& nal : nals) {
            benchmark::DoNotOptimize(h264_read_nal_unit(h, nal.data(), static_cast<int>(nal.size())));
            count++;
        }
    }
    h264_free(h);
    // kIsRate divides the count by the elapsed time, giving NAL units per second.
    state.counters["nal_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264ReadNalUnits)->Unit(benchmark::kMicrosecond);

void BM_HevcReadNalUnits(benchmark::State& state) {
    static std::vector<Bytes> nals = RealNals("libx265", "hevc");
    if (nals.empty()) {
        state.SkipWithError("ffmpeg not available");
        return;
    }
    hevc_stream_t* h = hevc_new();
    size_t count = 0;
    for (auto _ : state) {
        for (auto& nal : nals) {
            benchmark::DoNotOptimize(hevc_read_nal_unit(h, nal.data(), static_cast<int>(nal.size())));
            count++;
        }
    }
    hevc_free(h);
    state.counters["nal_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HevcReadNalUnits)->Unit(benchmark::kMicrosecond);

// Argument 0 measures the H.264 stream and 1 the HEVC one. record_bytes reports the size of the
// stream struct plus its NAL struct.
void BM_StreamNewFree(benchmark::State& state) {
    for (auto _ : state) {
        if (state.range(0) == 0) {
            h264_stream_t* h = h264_new();
            benchmark::DoNotOptimize(h);
            h264_free(h);
        } else {
            hevc_stream_t* h = hevc_new();
            benchmark::DoNotOptimize(h);
            hevc_free(h);
        }
    }
    state.counters["record_bytes"] = state.range(0) == 0
                                         ? static_cast<double>(sizeof(h264_stream_t) + sizeof(h264_nal_t))
                                         : static_cast<double>(sizeof(hevc_stream_t) + sizeof(hevc_nal_t));
}
BENCHMARK(BM_StreamNewFree)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
