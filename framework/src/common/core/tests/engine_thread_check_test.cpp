/*
 * Tests the engine-thread check. A thread counts as the engine thread while an EngineThreadScope
 * is alive on it, nesting included, or while it runs inside a started engine; only the latter sets
 * CurrentEngine. The death test runs only when the checks are armed. It expects the assertion
 * macro to abort off the engine thread and to pass inside a scope.
 */
#include "core/engine_thread_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/base_engine.h"
#include "testing/engine_fixtures.h"

namespace {

TEST(EngineThreadCheckTest, OnlyEngineThreadsAndMarkedThreadsCount) {
    EXPECT_FALSE(EngineThreadCheck::OnEngineThread());
    EXPECT_EQ(EngineThreadCheck::CurrentEngine(), nullptr);
    {
        EngineThreadCheck::EngineThreadScope outer;
        {
            EngineThreadCheck::EngineThreadScope inner;
            EXPECT_TRUE(EngineThreadCheck::OnEngineThread());
        }
        EXPECT_TRUE(EngineThreadCheck::OnEngineThread());
        // A scope marks the thread without naming any engine.
        EXPECT_EQ(EngineThreadCheck::CurrentEngine(), nullptr);
    }
    EXPECT_FALSE(EngineThreadCheck::OnEngineThread());

    auto engine = std::make_shared<BaseEngine>("check");
    engine->start();
    ASSERT_TRUE(engine->isStarted());
    bool onEngine = false;
    const BaseEngine* current = nullptr;
    ASSERT_TRUE(KestroTest::RunOnEngine(*engine, [&] {
        onEngine = EngineThreadCheck::OnEngineThread();
        current = EngineThreadCheck::CurrentEngine();
    }));
    engine->stop();
    EXPECT_TRUE(onEngine);
    EXPECT_EQ(current, engine.get());

    std::thread other([&] { onEngine = EngineThreadCheck::OnEngineThread(); });
    other.join();
    EXPECT_FALSE(onEngine);
}

TEST(EngineThreadCheckDeathTest, ACallFromAnotherThreadAbortsInCheckedBuilds) {
    if (!EngineThreadCheck::Armed()) {
        GTEST_SKIP() << "built without KESTRO_THREAD_CHECKS";
    }
    // The threadsafe style runs the dying statement in a freshly executed copy of the test binary
    // rather than in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(KESTRO_ASSERT_ENGINE_THREAD(), "runs on the engine thread only");
    EngineThreadCheck::EngineThreadScope scope;
    KESTRO_ASSERT_ENGINE_THREAD();
}

}  // namespace
