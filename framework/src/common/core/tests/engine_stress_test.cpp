/*
 * Stress-tests an engine that posts functions for channels from many threads at once. Eight
 * threads each post 2000 functions, each tied by weak_ptr to one of 16 long-lived counting
 * channels. At random they also add or remove channels, or post for a short-lived channel that may
 * be destroyed before its function runs. After the threads join and the engine stops, the test
 * checks that every posted function ran once on the engine thread and that starts and stops
 * balanced on that thread. It also checks that nothing ran for a destroyed channel and that the
 * stopped engine holds no channel or handle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "core/base_engine.h"
#include "testing/engine_fixtures.h"

namespace {

// A channel that counts its starts and stops and checks that each happens on
// the engine thread.
class CountingChannel : public Channel {
  public:
    // m_Destroyed is null for the stable channels; a short-lived channel gets a flag that its
    // destructor sets and its posted function reads.
    CountingChannel(const BaseEngine& engine, std::atomic<int>& wrongThread,
                    std::shared_ptr<std::atomic<bool>> destroyed)
        : m_Engine(engine), m_WrongThread(wrongThread), m_Destroyed(std::move(destroyed)) {}
    ~CountingChannel() override {
        if (m_Destroyed) {
            m_Destroyed->store(true);
        }
    }
    // Counts each start and notes any call made off the engine thread; at the end the test
    // compares the starts with the stops.
    bool start(uv_loop_s*) override {
        check();
        ++starts;
        m_State = State::Running;
        return true;
    }
    bool stop() override {
        check();
        ++stops;
        m_State = State::Stopped;
        return true;
    }
    bool isRunning() override { return m_State == State::Running; }
    State getChannelState() override { return m_State; }
    void onChannelStateChanged(State, State) override {}

    // Atomic because the engine thread writes these counts and the test thread reads them
    // afterwards.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

  private:
    void check() {
        if (!m_Engine.isEngineThread()) {
            ++m_WrongThread;
        }
    }
    const BaseEngine& m_Engine;
    std::atomic<int>& m_WrongThread;
    std::shared_ptr<std::atomic<bool>> m_Destroyed;
    std::atomic<State> m_State{State::Stopped};
};

TEST(EngineStress, EveryFunctionPostedForALiveChannelRunsOnceOnTheEngineThread) {
    constexpr int kThreads = 8;
    constexpr int kPostsPerThread = 2000;
    constexpr int kStableChannels = 16;

    auto engine = std::make_shared<BaseEngine>("stress");
    engine->start();
    ASSERT_TRUE(engine->isStarted());

    std::atomic<int> wrongThread{0};
    std::vector<std::shared_ptr<CountingChannel>> stable;
    for (int i = 0; i < kStableChannels; ++i) {
        // Null flag: these channels live until the end of the test, held by the vector.
        stable.push_back(std::make_shared<CountingChannel>(*engine, wrongThread, nullptr));
    }
    // All stable channels are added in one call, before any posting thread starts.
    engine->Add(Engine::ChannelList(stable.begin(), stable.end()));

    // One slot per posted function of a stable channel.
    std::vector<std::atomic<int>> runs(kThreads * kPostsPerThread);
    std::atomic<int> offThread{0};
    std::atomic<int> ranAfterDestruction{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed for each thread makes the sequence of channels and actions repeat from
            // run to run.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            for (int i = 0; i < kPostsPerThread; ++i) {
                auto& channel = stable[random() % stable.size()];
                // Slot t*2000+i belongs to this one post, so a count of 0 shows a lost run and a
                // count above 1 a repeated run.
                std::atomic<int>* slot = &runs[t * kPostsPerThread + i];
                // The weak_ptr lets the engine skip the function once the channel is gone; the
                // stable channels never are, so each of their functions must run.
                engine->CallCb(std::weak_ptr<Channel>(channel), [&engine, &offThread, slot] {
                    if (!engine->isEngineThread()) {
                        ++offThread;
                    }
                    ++*slot;
                });
                // Values 0 and 1, one chance in 16 each, add or remove a stable channel that may
                // already be hosted or already be gone; value 2 posts for a short-lived channel;
                // all other values only post.
                switch (random() % 16) {
                    case 0:
                        engine->Add(stable[random() % stable.size()]);
                        break;
                    case 1:
                        engine->Remove(stable[random() % stable.size()]);
                        break;
                    case 2: {
                        // A short-lived channel, hosted or not, whose functions
                        // must never run once it is gone.
                        auto destroyed = std::make_shared<std::atomic<bool>>(false);
                        auto shortLived = std::make_shared<CountingChannel>(*engine, wrongThread, destroyed);
                        // Half the short-lived channels are hosted and removed at once, half are
                        // never hosted; in both cases the local shared_ptr drops at the end of
                        // this case, possibly before the posted function runs.
                        if (random() % 2 == 0) {
                            engine->Add(shortLived);
                            engine->Remove(shortLived);
                        }
                        engine->CallCb(std::weak_ptr<Channel>(shortLived), [destroyed, &ranAfterDestruction] {
                            if (destroyed->load()) {
                                ++ranAfterDestruction;
                            }
                        });
                        break;
                    }
                    default:
                        break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Stopping only after every poster has joined; the checks below expect every pending function
    // to have run and every hosted channel to have been stopped.
    engine->stop();

    int missing = 0;
    int repeated = 0;
    for (const auto& slot : runs) {
        missing += slot.load() == 0 ? 1 : 0;
        repeated += slot.load() > 1 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0) << "posted functions that never ran";
    EXPECT_EQ(repeated, 0) << "posted functions that ran more than once";
    EXPECT_EQ(offThread, 0);
    EXPECT_EQ(wrongThread, 0);
    EXPECT_EQ(ranAfterDestruction, 0);
    for (const auto& channel : stable) {
        EXPECT_EQ(channel->getChannelState(), Channel::State::Stopped);
        EXPECT_EQ(channel->starts.load(), channel->stops.load());
        // A use count of 1 means that only the vector still holds the channel.
        EXPECT_EQ(channel.use_count(), 1) << "the stopped engine still holds a channel";
    }
    EXPECT_TRUE(KestroTest::EngineLeftNoHandleOpen(*engine));
}

}  // namespace
