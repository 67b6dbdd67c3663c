// Input dispatch through the App. A producer thread posts key, motion-free
// button and wheel events into an App whose loop runs on its own thread; the
// reference moves the same client calls through a bare mutex and
// condition-variable queue of std::function. Items/s is the throughput; the
// paced runs post one event per millisecond and report the p99 of the time
// from posting to the client call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "settings/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// A task queue with one consumer thread: the shape of the front end's loop.
class TaskThread {
  public:
    // The worker is the last member declared, so it starts only after the mutex, condition
    // variable, queue and flag exist; its thread enters Run at once.
    TaskThread() : worker([this] { Run(); }) {}
    // Setting stopping under the lock lets Run's wait predicate see it. Run returns only when the
    // queue is empty, so tasks posted before destruction still run before join returns.
    ~TaskThread() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        ready.notify_one();
        worker.join();
    }
    // The notify comes after the lock is released, so the woken worker does not block on it at
    // once. Post always returns true.
    bool Post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        ready.notify_one();
        return true;
    }

  private:
    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // Wakes for new work or for stop. With work still queued, a stop is not acted on until
            // the queue drains.
            ready.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (tasks.empty()) {
                return;
            }
            // The whole queue is taken in one move and run without the lock, so Post can keep
            // appending while the batch runs. The clear leaves the moved-from deque empty.
            auto batch = std::move(tasks);
            tasks.clear();
            lock.unlock();
            for (auto& task : batch) {
                task();
            }
            lock.lock();
        }
    }
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread worker;
};

// Sends each loop task the App posts onto its own TaskThread, so the App's loop work runs off the
// benchmark thread. Destroying the manager drains and joins that thread.
class ThreadedWindowManager : public AppTest::FakeWindowManager {
  public:
    bool PostTask(LoopTaskFn task) override { return thread.Post(std::move(task)); }
    TaskThread thread;
};

// Counts the input that reaches the VM and when the last one did.
class CountingClient : public AppTest::FakeClient {
  public:
    using FakeClient::FakeClient;
    // Each input override only records the event through Count and reports 0.
    int32_t OnScanCodeEvent(uint16_t, bool, uint64_t postedNs) override { return Count(postedNs); }
    int32_t OnMouseButtonEvent(uint8_t, uint8_t, int32_t, int32_t, bool, bool, uint64_t postedNs) override {
        return Count(postedNs);
    }
    int32_t OnMouseWheelEvent(uint64_t postedNs, int32_t, int32_t) override { return Count(postedNs); }
    // Latency is this call's clock count minus the count stamped when the event was made, both
    // from steady_clock, so the difference stays consistent.
    int32_t Count(uint64_t postedNs) {
        const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
        lastLatencyNs.store(now - postedNs, std::memory_order_relaxed);
        // The latency is stored before this release increment. A reader that acquires handled
        // therefore sees this call's latency or a later one.
        handled.fetch_add(1, std::memory_order_release);
        return 0;
    }
    std::atomic<uint64_t> handled{0};
    std::atomic<uint64_t> lastLatencyNs{0};
};

class CountingFactory : public AppTest::FakeFactory {
  public:
    std::shared_ptr<QOZ::ClientPort> CreateClient(const QOZ::ClientConfig& config,
                                                  std::weak_ptr<QOZ::DisplayInterface>,
                                                  std::shared_ptr<QOZ::AudioDeviceManagerPort>,
                                                  std::shared_ptr<BaseEngine>, int32_t id) override {
        // Keeps the newest client so the rig can watch its counters; a later CreateClient replaces
        // it.
        counting = std::make_shared<CountingClient>(config, id);
        return counting;
    }
    std::shared_ptr<CountingClient> counting;
};

struct AppRig {
    // Builds an App on a fake platform with one 1920x1080 screen under key 1, using the threaded
    // window manager. RegisterEventHandler is called before Init.
    AppRig() {
        Settings::SetDefaultFilePath("/tmp/kestro_bench_app_settings.json");
        auto options = std::make_shared<QOZ::Options>();
        options->vm_uuid = "vm";
        options->use_cef = false;
        windows = std::make_shared<ThreadedWindowManager>();
        windows->screens[1] = Settings::ScreenConfiguration{1920, 1080, 60.0f, 0, 0, 1.0f, 0, {}};
        factory = std::make_shared<CountingFactory>();
        app = std::make_shared<QOZ::App>(options, std::make_shared<AppTest::FakePlatform>(), windows,
                                         std::make_shared<QOZ::RendererCapabilities>(), factory);
        app->RegisterEventHandler();
        app->Init();
    }
    ~AppRig() {
        app->StopAll();
        WaitFor(0);
        // The App is released first. The window manager member outlives it and is destroyed last,
        // so its task thread joins last.
        app.reset();
    }
    // Yields until the client has handled count events. Returns at once while no client exists.
    void WaitFor(uint64_t count) {
        while (factory->counting && factory->counting->handled.load(std::memory_order_acquire) < count) {
            std::this_thread::yield();
        }
    }
    std::shared_ptr<ThreadedWindowManager> windows;
    std::shared_ptr<CountingFactory> factory;
    std::shared_ptr<QOZ::App> app;
};

uint64_t NowNs() {
    return static_cast<uint64_t>(Clock::now().time_since_epoch().count());
}

// i % 3 picks the event kind, and bit 2 of i picks press or release. For example, i=0 is a key
// release, i=4 is a button press and i=5 is a wheel event. Each timestamp is taken here, so the
// measured latency includes posting.
KestroEvent MakeInput(uint64_t i) {
    switch (i % 3) {
        case 0:
            return MakeKestroEvent(KestroKeyboardEvent{(i & 4) != 0, 0, 0x1F, 0, NowNs()});
        case 1: {
            KestroMouseButtonEvent button;
            button.button = 1;
            button.pressed = (i & 4) != 0;
            button.timestamp = NowNs();
            return MakeKestroEvent(button);
        }
        default: {
            KestroMouseWheelEvent wheel;
            wheel.vertical = 120;
            wheel.timestamp = NowNs();
            return MakeKestroEvent(wheel);
        }
    }
}

void BM_AppInputDispatch(benchmark::State& state) {
    AppRig rig;
    // Starting from the count already handled means WaitFor(posted) waits for exactly this run's
    // events. counting must be set by this point, because it is dereferenced.
    uint64_t posted = rig.factory->counting->handled.load();
    for (auto _ : state) {
        rig.windows->PostEvent(MakeInput(posted));
        ++posted;
    }
    // Waiting after the timed loop makes the real time cover the draining of every posted event,
    // not just the posting.
    rig.WaitFor(posted);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AppInputDispatch)->UseRealTime();

void BM_BareQueueDispatch(benchmark::State& state) {
    // The reference calls the same client override straight from a TaskThread. thread is declared
    // after client, so it drains and joins before the test's own reference to the client is
    // dropped.
    auto client = std::make_shared<CountingClient>(QOZ::ClientConfig{}, 0);
    TaskThread thread;
    uint64_t posted = 0;
    for (auto _ : state) {
        const uint64_t ts = NowNs();
        thread.Post([client, ts] { client->OnScanCodeEvent(0x1F, true, ts); });
        ++posted;
    }
    while (client->handled.load(std::memory_order_acquire) < posted) {
        std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareQueueDispatch)->UseRealTime();

// One event per millisecond; the p99 of post-to-call.
template <bool ThroughApp>
void BM_PacedLatency(benchmark::State& state) {
    // With 1000 samples, p50 reads index 500 and p99 reads index 990.
    constexpr int kEvents = 1000;
    for (auto _ : state) {
        std::vector<uint64_t> latencies;
        latencies.reserve(kEvents);
        if constexpr (ThroughApp) {
            AppRig rig;
            auto& client = *rig.factory->counting;
            for (int i = 0; i < kEvents; ++i) {
                // Only one event is in flight at a time. Waiting for before + 1 makes the latency
                // read next belong to this event.
                const uint64_t before = client.handled.load();
                // i * 3 is always divisible by 3, so every event is a key. Bit 2 alternates, for
                // example i=1 gives 3 (release) and i=2 gives 6 (press).
                rig.windows->PostEvent(MakeInput(static_cast<uint64_t>(i) * 3));  // keys only
                rig.WaitFor(before + 1);
                latencies.push_back(client.lastLatencyNs.load());
                // The gap between posts is 1 ms plus the time to handle the event, not a fixed 1
                // ms grid.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            auto client = std::make_shared<CountingClient>(QOZ::ClientConfig{}, 0);
            TaskThread thread;
            for (int i = 0; i < kEvents; ++i) {
                const uint64_t before = client->handled.load();
                const uint64_t ts = NowNs();
                thread.Post([client, ts] { client->OnScanCodeEvent(0x1F, true, ts); });
                while (client->handled.load() < before + 1) {
                    std::this_thread::yield();
                }
                latencies.push_back(client->lastLatencyNs.load());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::sort(latencies.begin(), latencies.end());
        state.counters["p50_us"] = static_cast<double>(latencies[kEvents / 2]) / 1000.0;
        state.counters["p99_us"] = static_cast<double>(latencies[kEvents * 99 / 100]) / 1000.0;
    }
}
// One iteration of 1000 paced events takes at least a second, so it is reported in milliseconds.
BENCHMARK(BM_PacedLatency<true>)->Name("BM_PacedLatencyApp")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacedLatency<false>)->Name("BM_PacedLatencyBareQueue")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
