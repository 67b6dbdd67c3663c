// Post-to-handler latency (p50/p99) and heap allocations per event, for
// 100,000 posts from a second thread: MainLoop::PostTask,
// MainLoop::PostFrontEndEvent, and a bare SDL_PushEvent/SDL_WaitEvent loop
// in the same process as the reference.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "platform/mainloop/sdl_main_loop.h"

namespace {

// Incremented by the replaced operator new on every thread, so it counts allocations from SDL, the
// loop and the poster alike.
std::atomic<uint64_t> allocations{0};

using Clock = std::chrono::steady_clock;
constexpr int kPosts = 100000;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Sorts before indexing. For 100000 samples, p50 is index 50000 and p99 is index 99000.
// allocs_per_event divides by the samples actually delivered.
void Report(benchmark::State& state, std::vector<int64_t>& latencies, uint64_t allocs) {
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        return;
    }
    state.counters["p50_ns"] = static_cast<double>(latencies[latencies.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(latencies[latencies.size() * 99 / 100]);
    state.counters["delivered"] = static_cast<double>(latencies.size());
    state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(latencies.size());
}

template <typename PostFn>
void RunLoopBench(benchmark::State& state, PostFn post) {
    KestroPlatform::SdlMainLoop loop;
    std::vector<int64_t> latencies;
    latencies.reserve(kPosts);
    uint64_t allocs = 0;
    for (auto _ : state) {
        latencies.clear();
        const uint64_t before = allocations.load();
        std::thread poster([&] {
            for (int i = 0; i < kPosts; ++i) {
                post(loop, latencies);
                // Yields on i = 0, 64, 128 and so on, so the poster does not monopolise a core.
                if (i % 64 == 0) {
                    std::this_thread::yield();
                }
            }
            loop.PostTask([&] { loop.Stop(); });
        });
        loop.Run();
        poster.join();
        // The count covers thread creation, the posts and the stop task. Only the last iteration's
        // value reaches Report.
        allocs = allocations.load() - before;
    }
    Report(state, latencies, allocs);
}

void BM_PostTask(benchmark::State& state) {
    RunLoopBench(state, [](KestroPlatform::SdlMainLoop& loop, std::vector<int64_t>& out) {
        const int64_t sent = NowNs();
        loop.PostTask([sent, &out] { out.push_back(NowNs() - sent); });
    });
}

void BM_PostFrontEndEvent(benchmark::State& state) {
    RunLoopBench(state, [](KestroPlatform::SdlMainLoop& loop, std::vector<int64_t>& out) {
        const int64_t sent = NowNs();
        loop.PostFrontEndEvent([sent, &out] { out.push_back(NowNs() - sent); }, 0);
    });
}

void BM_BareSdlRoundTrip(benchmark::State& state) {
    SDL_InitSubSystem(SDL_INIT_EVENTS);
    // Registers one user event type, so the consumer can skip every other event.
    const uint32_t type = SDL_RegisterEvents(1);
    std::vector<int64_t> latencies;
    latencies.reserve(kPosts);
    uint64_t allocs = 0;
    for (auto _ : state) {
        latencies.clear();
        const uint64_t before = allocations.load();
        std::thread poster([&] {
            for (int i = 0; i < kPosts; ++i) {
                SDL_Event event{};
                event.type = type;
                // Code 1 marks the final event, telling the consumer loop to stop. data1 carries
                // the send time as a pointer-sized integer.
                event.user.code = (i + 1 == kPosts) ? 1 : 0;
                event.user.data1 = reinterpret_cast<void*>(static_cast<intptr_t>(NowNs()));
                // SDL_PushEvent returns 1 on success, so any other result retries.
                while (SDL_PushEvent(&event) != 1) {
                    std::this_thread::yield();  // SDL's queue is full: let the loop drain it
                }
                if (i % 64 == 0) {
                    std::this_thread::yield();
                }
            }
        });
        for (;;) {
            SDL_Event event;
            // Skips failed waits and events of other types.
            if (SDL_WaitEvent(&event) != 1 || event.type != type) {
                continue;
            }
            latencies.push_back(NowNs() - static_cast<int64_t>(reinterpret_cast<intptr_t>(event.user.data1)));
            if (event.user.code == 1) {
                break;
            }
        }
        poster.join();
        allocs = allocations.load() - before;
    }
    Report(state, latencies, allocs);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

BENCHMARK(BM_BareSdlRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PostTask)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PostFrontEndEvent)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Counts every heap allocation of the process (both benchmarks and SDL).
// GCC takes the replaced operators below for a mismatched pair when it sees
// both in one file; they are a matching malloc/free pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // A zero-byte request is rounded up to one byte.
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    // Throws std::bad_alloc when malloc returns null.
    throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so both deletes free it. The sized form ignores
// the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
