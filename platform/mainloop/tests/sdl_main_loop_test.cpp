// The SDL backend on SDL's own event queue (no window system needed).
#include "platform/mainloop/sdl_main_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace KestroPlatform {
namespace {

class SdlMainLoopTest : public ::testing::Test {
  protected:
    // Every test needs a working SDL loop; if there is none, the SDL error text is printed with
    // the failure.
    void SetUp() override { ASSERT_TRUE(loop.IsValid()) << SDL_GetError(); }
    SdlMainLoop loop;
};

TEST_F(SdlMainLoopTest, StopWithoutInputEndsRun) {
    // Stop may land before or after Run starts waiting; in either case the test needs Run to
    // return.
    std::thread stopper([&] { loop.Stop(); });
    loop.Run();
    stopper.join();
}

TEST_F(SdlMainLoopTest, TasksFromSeveralThreadsKeepEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The return value of PostTask is not checked here, unlike the fake loop's test;
                // only the final per-thread contents are checked.
                loop.PostTask([&, t, i] { seen[t].push_back(i); });
            }
        });
    }
    // Run is called on the test thread, so a separate finisher joins the posters and then queues
    // the stop task behind all 20000 tasks.
    std::thread finisher([&] {
        for (auto& poster : posters) {
            poster.join();
        }
        loop.PostTask([&] { loop.Stop(); });
    });
    loop.Run();
    finisher.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) {
            ASSERT_EQ(seen[t][i], i);
        }
    }
}

TEST_F(SdlMainLoopTest, FrontEndEventsComeAfterQueuedWindowEventsAndDelaysHold) {
    std::vector<std::string> order;
    loop.SetNativeEventHandler([&](const SDL_Event& event) {
        if (event.type == SDL_CLIPBOARDUPDATE) {
            order.push_back("native");
        }
    });
    // The native event is pushed before any front-end event, and the expected order needs the
    // handler to see it first.
    SDL_Event native{};
    native.type = SDL_CLIPBOARDUPDATE;
    SDL_PushEvent(&native);
    loop.PostFrontEndEvent([&] { order.push_back("a"); }, 0);
    loop.PostFrontEndEvent([&] { order.push_back("b"); }, 0);
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration delayed{};
    // The delayed event records the elapsed steady-clock time and stops the loop, so Run returns
    // no sooner than 250 ms after the start.
    loop.PostFrontEndEvent(
        [&] {
            delayed = std::chrono::steady_clock::now() - start;
            order.push_back("late");
            loop.Stop();
        },
        250);
    loop.Run();
    EXPECT_EQ(order, (std::vector<std::string>{"native", "a", "b", "late"}));
    EXPECT_GE(delayed, std::chrono::milliseconds(250));
}

TEST_F(SdlMainLoopTest, TimersRunOnTheLoopWithoutLocks) {
    int repeats = 0;
    // The 5 ms timer runs at about 5, 10 and 15 ms and ends itself on its third call, well before
    // the 40 ms one-shot stops the loop.
    const int64_t first = loop.SetTimer([&] { return ++repeats < 3; }, 5, true);
    const int64_t second = loop.SetTimer(
        [&] {
            // A callback may start and kill timers: no lock is held.
            const int64_t extra = loop.SetTimer([] { return true; }, 1000, false);
            EXPECT_EQ(loop.KillTimer(extra), 0);
            loop.Stop();
            return true;
        },
        40, false);
    // Timer ids are handed out consecutively: the second timer gets first + 1.
    EXPECT_EQ(second, first + 1);
    loop.Run();
    EXPECT_EQ(repeats, 3);
    // first ended itself by returning false, so killing it now returns -1.
    EXPECT_EQ(loop.KillTimer(first), -1);
}

TEST(SdlMainLoop, CarriersStillQueuedAreFreedAtDestruction) {
    auto token = std::make_shared<int>(0);
    {
        SdlMainLoop loop;
        ASSERT_TRUE(loop.IsValid());
        for (int i = 0; i < 10; ++i) {
            loop.PostFrontEndEvent([token] {}, 0);
        }
        loop.PostTask([token] {});
        // 12 is the local token plus ten queued front-end closures and one queued task closure.
        EXPECT_EQ(token.use_count(), 12);
    }
    // Destroying the loop freed all eleven queued closures without running them.
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace KestroPlatform
