/*
 * Handles the daemon's signals on one thread: BlockSignals masks SIGINT, SIGTERM, SIGHUP and
 * SIGUSR2, and the watcher thread takes them with sigwait. SIGINT and SIGTERM call the stop
 * callback, SIGHUP and the rest are only logged. Shutdown sets m_ShuttingDown, sends SIGUSR2 to
 * the thread to make Watch return, then joins it; once the thread is joined, Shutdown returns at
 * once, so the destructor after an explicit Shutdown does nothing.
 */
#include "signal_watcher.h"

#include <csignal>
#include <string>

#include "logger/logger.h"

namespace KestroUSB {

namespace {

// The watched signals; SIGUSR2 only wakes the watcher for its shutdown.
sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

bool SignalWatcher::BlockSignals() {
    const sigset_t set = WatchedSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

SignalWatcher::SignalWatcher(std::function<void()> onStop) : m_OnStop(std::move(onStop)) {
    m_Thread = std::thread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
    Shutdown();
}

void SignalWatcher::Shutdown() {
    if (!m_Thread.joinable()) {
        return;
    }
    // Set before the signal, so Watch sees it when it takes SIGUSR2; a SIGUSR2 from outside before
    // shutdown is only logged as ignored.
    m_ShuttingDown = true;
    pthread_kill(m_Thread.native_handle(), SIGUSR2);
    m_Thread.join();
}

void SignalWatcher::Watch() {
    const sigset_t set = WatchedSignals();
    for (;;) {
        int number = 0;
        // A failed sigwait is retried.
        if (sigwait(&set, &number) != 0) {
            continue;
        }
        if (number == SIGUSR2 && m_ShuttingDown.load()) {
            return;
        }
        const std::string text = "Got signal " + std::to_string(number);
        if (number == SIGINT || number == SIGTERM) {
            KLOG_INFO("{} quitting...", text);
            m_OnStop();
        } else if (number == SIGHUP) {
            KLOG_INFO("{} reloading configuration... (not implemented)", text);
        } else {
            KLOG_INFO("{} ignored", text);
        }
    }
}

}  // namespace KestroUSB
