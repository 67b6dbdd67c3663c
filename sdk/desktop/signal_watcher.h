#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

namespace KestroUSB {

// Carries SIGINT, SIGTERM and SIGHUP out of signal context: BlockSignals runs
// in main before any thread exists, so every thread inherits the mask and the
// signals stay pending until the watcher thread takes them with sigwait. The
// watcher logs and calls `onStop` on its own thread, where locks and logging
// are safe.
class SignalWatcher {
  public:
    // Blocks the daemon's signals in the calling thread (and in every thread
    // it starts later). False when the mask could not be set.
    static bool BlockSignals();

    explicit SignalWatcher(std::function<void()> onStop);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Ends the watcher thread and joins it.
    void Shutdown();

  private:
    void Watch();

    std::function<void()> m_OnStop;
    std::atomic<bool> m_ShuttingDown{false};
    std::thread m_Thread;
};

}  // namespace KestroUSB
