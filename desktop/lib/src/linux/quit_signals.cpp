/*
 * Turns SIGTERM and SIGINT into one quit request. Start blocks both in the calling thread, so
 * threads created later inherit the mask, then starts a watcher that takes them with sigtimedwait.
 * The first signal calls onQuit and opens the grace period; a second signal, or the period
 * passing, ends the process at once with _exit, which runs no destructors or exit handlers.
 */
#include "linux/quit_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace QOZ {

namespace {

// How often the watcher looks at its stop flag.
constexpr long kPollNs = 100 * 1000 * 1000;

sigset_t QuitSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> callback, std::chrono::milliseconds gracePeriod)
    : onQuit(std::move(callback)), grace(gracePeriod) {}

QuitSignals::~QuitSignals() {
    stopping.store(true);
    if (watcher.joinable()) {
        watcher.join();
    }
}

bool QuitSignals::Start() {
    const sigset_t set = QuitSet();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return false;
    }
    try {
        watcher = std::thread([this] { Watch(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void QuitSignals::Watch() {
    const sigset_t set = QuitSet();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (!stopping.load()) {
        timespec wait{0, kPollNs};
        siginfo_t info{};
        // Returns -1 on timeout or interruption, so the stop flag is seen within about 100 ms.
        const int signal = sigtimedwait(&set, &info, &wait);
        if (signal > 0) {
            if (deadline) {
                // Status 128 plus the signal number: 130 for SIGINT, 143 for SIGTERM.
                _exit(128 + signal);  // asked twice: the application is not answering
            }
            deadline = std::chrono::steady_clock::now() + grace;
            if (onQuit) {
                onQuit();
            }
            continue;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            _exit(128 + SIGTERM);
        }
    }
}

}  // namespace QOZ
