/*
 * Tests Singleton<T>::instance. The first call constructs T from its arguments, and every later
 * call returns the same pointer whatever it passes, with creation logged once. A second test
 * releases eight threads together to show that concurrent first calls still build one object.
 * gConstructions counts constructions of both types and is reset at the start of each test.
 */
#include "utils/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace {

std::atomic<int> gConstructions{0};

struct Configured {
    // The default of -1 would show up if the argument-less second call had built the object
    // instead of the first call's 7.
    explicit Configured(int v = -1) : value(v) { ++gConstructions; }
    int value;
};

struct Contended {
    Contended() { ++gConstructions; }
};

TEST(Singleton, CreatesOnceFromTheFirstCallersArguments) {
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    gConstructions = 0;
    testing::internal::CaptureStdout();
    Configured* first = Singleton<Configured>::instance(7);
    Configured* second = Singleton<Configured>::instance();
    Configured* third = Singleton<Configured>::instance(9);
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(first, second);
    EXPECT_EQ(first, third);
    EXPECT_EQ(first->value, 7);
    EXPECT_EQ(gConstructions, 1);
    // typeid names are implementation-defined, so the expected line is built with the same call
    // the logger's text must contain.
    const std::string line = std::string("Creating singleton of type ") + typeid(Configured).name();
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged more than once: " << log;
}

TEST(Singleton, ConcurrentFirstCallsShareOneInstance) {
    gConstructions = 0;
    constexpr int kThreads = 8;
    std::vector<Contended*> seen(kThreads, nullptr);
    // go holds every thread until all have started, so their first calls overlap as closely as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = Singleton<Contended>::instance();
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(gConstructions, 1);
    for (Contended* instance : seen) {
        EXPECT_EQ(instance, seen[0]);
    }
}

}  // namespace
