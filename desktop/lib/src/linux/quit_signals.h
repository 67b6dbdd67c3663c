// The desktop session's quit request from the system: SIGTERM or SIGINT
// (logout, a terminal's Ctrl-C) asks the application to quit in its own
// order, the way a quit from the desktop does. The application may be hung:
// a second signal, or the grace period without the process ending, ends it
// at once. Start runs on the main thread before any other thread exists
// (the signals are blocked in every thread and taken by a watcher thread).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace QOZ {

class QuitSignals {
  public:
    static constexpr std::chrono::milliseconds kDefaultGrace{10000};

    // `onQuit` runs on the watcher thread for the first signal; it must only
    // hand the request to the main loop (any-thread posting).
    explicit QuitSignals(std::function<void()> onQuit, std::chrono::milliseconds grace = kDefaultGrace);
    // Stops watching; the signals stay blocked (a late one stays pending).
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // False when the watcher could not be started.
    bool Start();

  private:
    void Watch();

    std::function<void()> onQuit;
    std::chrono::milliseconds grace;
    std::atomic<bool> stopping{false};
    std::thread watcher;
};

}  // namespace QOZ
