// Work posted to an engine thread from another thread, three ways:
//  - bare: a libuv async handle and a locked queue, swapped out and run
//    unlocked by the async callback (the reference);
//  - CallableChannel::callFunctionAsync on a channel hosted by a BaseEngine;
//  - BaseEngine::CallCb.
// Throughput: bursts of posts, items/s until the last one ran. Latency: posts
// at 1 kHz, p50/p99 of post -> run in microseconds (counters).
#include <benchmark/benchmark.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base_engine.h"
#include "core/callable_channel.h"

namespace {

using Clock = std::chrono::steady_clock;
using Function = std::function<void()>;
// kBurst is the number of posts in each throughput iteration, and kLatencyPosts the number of
// samples in each latency run.
constexpr int kBurst = 20000;
constexpr int kLatencyPosts = 300;

// The reference: one loop thread, one async handle, one locked queue.
class BareLoop {
  public:
    // Two async handles share one loop. Stop's callback closes both, and uv_run with
    // UV_RUN_DEFAULT returns once no active handles remain. Each data pointer is set before the
    // loop thread starts.
    BareLoop() {
        uv_loop_init(&m_Loop);
        uv_async_init(&m_Loop, &m_Async, &BareLoop::OnAsync);
        m_Async.data = this;
        uv_async_init(&m_Loop, &m_Stop, [](uv_async_t* handle) {
            auto* self = static_cast<BareLoop*>(handle->data);
            uv_close(reinterpret_cast<uv_handle_t*>(&self->m_Async), nullptr);
            uv_close(reinterpret_cast<uv_handle_t*>(&self->m_Stop), nullptr);
        });
        m_Stop.data = this;
        m_Thread = std::thread([this] { uv_run(&m_Loop, UV_RUN_DEFAULT); });
    }
    // The loop is closed only after uv_run has returned and the thread has joined.
    ~BareLoop() {
        uv_async_send(&m_Stop);
        m_Thread.join();
        uv_loop_close(&m_Loop);
    }
    // libuv may merge several sends into one callback, which is why OnAsync drains the whole queue
    // rather than one item.
    void Post(Function function) {
        {
            std::lock_guard lock(m_Mutex);
            m_Queue.push_back(std::move(function));
        }
        uv_async_send(&m_Async);
    }

  private:
    // The queue is swapped out under the lock and run unlocked. Functions posted during the batch
    // wait for the next callback.
    static void OnAsync(uv_async_t* handle) {
        auto* self = static_cast<BareLoop*>(handle->data);
        std::deque<Function> batch;
        {
            std::lock_guard lock(self->m_Mutex);
            batch.swap(self->m_Queue);
        }
        for (auto& function : batch) {
            function();
        }
    }

    uv_loop_t m_Loop{};
    uv_async_t m_Async{};
    uv_async_t m_Stop{};
    std::mutex m_Mutex;
    std::deque<Function> m_Queue;
    std::thread m_Thread;
};

class Callable : public CallableChannel {
  public:
    void onChannelStateChanged(State, State) override {}
};

// A started engine hosting one callable channel.
struct EngineWithChannel {
    std::shared_ptr<BaseEngine> engine = std::make_shared<BaseEngine>("bench");
    std::shared_ptr<Callable> channel = std::make_shared<Callable>();
    // Spins until the channel reports running, so the benchmarks post only to a running channel.
    EngineWithChannel() {
        engine->start();
        engine->Add(channel);
        while (!channel->isRunning()) {
            std::this_thread::yield();
        }
    }
    ~EngineWithChannel() {
        // The channel is removed before the engine stops.
        engine->Remove(channel);
        engine->stop();
    }
};

template <typename Post>
void Throughput(benchmark::State& state, Post&& post) {
    std::atomic<int> ran{0};
    for (auto _ : state) {
        ran = 0;
        for (int i = 0; i < kBurst; ++i) {
            post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        }
        while (ran.load(std::memory_order_relaxed) < kBurst) {
            std::this_thread::yield();
        }
    }
    // For example, 3 iterations count 3 × 20000 = 60000 items.
    state.SetItemsProcessed(state.iterations() * kBurst);
}

template <typename Post>
void Latency(benchmark::State& state, Post&& post) {
    for (auto _ : state) {
        std::vector<double> delays(kLatencyPosts, 0.0);
        std::atomic<int> ran{0};
        // next advances by a fixed 1 ms from the start time, so posts stay on a 1 kHz grid
        // whatever each post costs. Posting does not wait for earlier functions to run.
        auto next = Clock::now();
        for (int i = 0; i < kLatencyPosts; ++i) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);  // the posting rate is what is measured
            const auto posted = Clock::now();
            post([&, i, posted] {
                // Each function writes only its own slot. The release increment, paired with the
                // acquire wait below, makes every slot visible before the sort.
                delays[static_cast<std::size_t>(i)] =
                    std::chrono::duration<double, std::micro>(Clock::now() - posted).count();
                ran.fetch_add(1, std::memory_order_release);
            });
        }
        while (ran.load(std::memory_order_acquire) < kLatencyPosts) {
            std::this_thread::yield();
        }
        std::sort(delays.begin(), delays.end());
        // With 300 samples, p50 reads index 150 and p99 reads index 297.
        state.counters["p50_us"] = delays[delays.size() / 2];
        state.counters["p99_us"] = delays[delays.size() * 99 / 100];
    }
}

void BM_BareAsyncQueue(benchmark::State& state) {
    BareLoop loop;
    Throughput(state, [&](Function f) { loop.Post(std::move(f)); });
}
BENCHMARK(BM_BareAsyncQueue)->UseRealTime();

void BM_CallFunctionAsync(benchmark::State& state) {
    EngineWithChannel host;
    Throughput(state, [&](Function f) { host.channel->callFunctionAsync(std::move(f)); });
}
BENCHMARK(BM_CallFunctionAsync)->UseRealTime();

void BM_EngineCallCb(benchmark::State& state) {
    EngineWithChannel host;
    const std::weak_ptr<Channel> channel = host.channel;
    Throughput(state, [&](Function f) { host.engine->CallCb(channel, std::move(f)); });
}
BENCHMARK(BM_EngineCallCb)->UseRealTime();

void BM_BareAsyncQueue_Latency1kHz(benchmark::State& state) {
    BareLoop loop;
    Latency(state, [&](Function f) { loop.Post(std::move(f)); });
}
BENCHMARK(BM_BareAsyncQueue_Latency1kHz)->Iterations(1)->UseRealTime();

void BM_CallFunctionAsync_Latency1kHz(benchmark::State& state) {
    EngineWithChannel host;
    Latency(state, [&](Function f) { host.channel->callFunctionAsync(std::move(f)); });
}
BENCHMARK(BM_CallFunctionAsync_Latency1kHz)->Iterations(1)->UseRealTime();

void BM_EngineCallCb_Latency1kHz(benchmark::State& state) {
    EngineWithChannel host;
    const std::weak_ptr<Channel> channel = host.channel;
    Latency(state, [&](Function f) { host.engine->CallCb(channel, std::move(f)); });
}
BENCHMARK(BM_EngineCallCb_Latency1kHz)->Iterations(1)->UseRealTime();

}  // namespace
