/*
 * Death tests for QuitSignals, which after Start watches SIGTERM and SIGINT and calls its callback
 * on the first one. A second quit signal ends the process with exit code 128 plus the signal
 * number. The first signal does the same when the process is still running once the grace period
 * given to the constructor runs out. A watcher destroyed after Start leaves the process to exit on
 * its own.
 */
#include "linux/quit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace QOZ {
namespace {

// Each case runs in a child process: the signal mask and the exits must
// not touch the test runner.
TEST(QuitSignalsDeathTest, FirstSignalAsksSecondEnds) {
    // The threadsafe style re-runs the test binary for the child instead of forking the runner in
    // its current state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The distinct codes tell failures apart: 3 is a failed Start, 4 a callback that never came
    // within 5 s, and 5 a process the second signal did not end. Only 128 + SIGINT passes.
    EXPECT_EXIT(
        {
            std::mutex mutex;
            std::condition_variable asked;
            int quits = 0;
            QuitSignals signals([&] {
                std::lock_guard<std::mutex> lock(mutex);
                ++quits;
                asked.notify_all();
            });
            if (!signals.Start()) {
                _exit(3);
            }
            kill(getpid(), SIGTERM);
            std::unique_lock<std::mutex> lock(mutex);
            if (!asked.wait_for(lock, std::chrono::seconds(5), [&] { return quits == 1; })) {
                _exit(4);
            }
            lock.unlock();
            kill(getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            _exit(5);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "");
}

// The callback does nothing, so the process stays alive after SIGTERM. The 200 ms grace runs out
// long before the 5 s sleep, and the exit code carries SIGTERM.
TEST(QuitSignalsDeathTest, AnApplicationThatDoesNotEndIsEndedAfterTheGrace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QuitSignals signals([] {}, std::chrono::milliseconds(200));
            if (!signals.Start()) {
                _exit(3);
            }
            kill(getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            _exit(5);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
}

// The inner scope destroys the watcher right after Start, and the child then exits 0 normally.
TEST(QuitSignalsDeathTest, StoppedWatcherLeavesTheProcessAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            { QuitSignals signals([] {}); signals.Start(); }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace QOZ
