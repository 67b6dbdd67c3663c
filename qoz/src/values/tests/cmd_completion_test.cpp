/*
 * Exercises CompletionHandle, a callback that a handle and all of its copies share and that runs
 * at most once. The tests cover empty handles, one completion across copies, the kDroppedResult
 * that the last released copy reports when no copy completed, a throwing callback being caught and
 * logged, and threads racing to complete and to drop. Calls records each delivered result in
 * order, so each test compares the whole list.
 */
#include "values/cmd_completion.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace {

using QOZ::CompletionHandle;

// Collects the results of every handle made by Handle(); the lambda captures this, so a Calls must
// outlive all the handles it makes.
struct Calls {
    std::vector<int32_t> results;
    CompletionHandle Handle() {
        return CompletionHandle::FromFunction([this](int32_t r) { results.push_back(r); });
    }
};

// A default handle, one built from an empty function and one built from nullptr all test false and
// have nothing to complete.
TEST(CompletionHandle, EmptyHandleHasNothingToComplete) {
    const CompletionHandle none;
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.IsPending());
    EXPECT_FALSE(none.Complete(0));
    EXPECT_FALSE(CompletionHandle::FromFunction({}));
    EXPECT_FALSE(CompletionHandle(nullptr));
}

// Events are copied into the queue and the delivery task; whichever copy
// completes first wins, and no later copy or drop completes again.
TEST(CompletionHandle, CompletesExactlyOnceAcrossCopies) {
    Calls calls;
    {
        const CompletionHandle original = calls.Handle();
        const CompletionHandle copy = original;
        EXPECT_TRUE(copy.IsPending());
        EXPECT_TRUE(copy.Complete(-1995));
        EXPECT_FALSE(original.Complete(0));
        EXPECT_FALSE(original.IsPending());
    }
    EXPECT_EQ(calls.results, (std::vector<int32_t>{-1995}));
}

// Destroying one copy while another remains reports nothing, and a move only transfers ownership;
// the report arrives once, when the moved-to handle leaves scope.
TEST(CompletionHandle, LastDroppedCopyReportsTheDrop) {
    Calls calls;
    {
        CompletionHandle original = calls.Handle();
        { const CompletionHandle copy = original; }
        EXPECT_TRUE(calls.results.empty()) << "another copy still holds it";
        CompletionHandle moved = std::move(original);
        EXPECT_TRUE(calls.results.empty());
    }
    EXPECT_EQ(calls.results, (std::vector<int32_t>{CompletionHandle::kDroppedResult}));
}

// Console fallback routes the logged error to the captured stdout; it is switched off again before
// the assertions run.
TEST(CompletionHandle, ThrowingCallbackIsContained) {
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    testing::internal::CaptureStdout();
    const CompletionHandle handle =
        CompletionHandle::FromFunction([](int32_t) { throw std::runtime_error("completion failure"); });
    EXPECT_NO_THROW(handle.Complete(0));
    const std::string out = testing::internal::GetCapturedStdout();
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
    EXPECT_FALSE(handle.IsPending());
    EXPECT_NE(out.find("Completion callback threw: completion failure"), std::string::npos) << out;
}

// Copies held on several threads race to complete and to drop; the callback
// runs once. Also run under ThreadSanitizer.
TEST(CompletionHandle, RacingCopiesCompleteOnce) {
    // The race runs 200 times to give interleavings many chances to differ.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> calls{0};
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        {
            const CompletionHandle handle =
                CompletionHandle::FromFunction([&](int32_t) { calls.fetch_add(1); });
            for (int t = 0; t < 4; ++t) {
                // Each thread owns its own copy, and mutable lets it reset that copy; threads 0
                // and 2 try to complete, threads 1 and 3 only drop. The original is released at
                // the end of the scope while threads may still be running.
                threads.emplace_back([copy = handle, &winners, t]() mutable {
                    if (t % 2 == 0 && copy.Complete(t)) {
                        winners.fetch_add(1);
                    }
                    copy = CompletionHandle();  // odd threads only drop their copy
                });
            }
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Whether the callback came from a Complete or from a drop, it ran exactly once, and at
        // most one Complete returned true.
        ASSERT_EQ(calls.load(), 1) << "round " << round;
        ASSERT_LE(winners.load(), 1) << "round " << round;
    }
}

}  // namespace
