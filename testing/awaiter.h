#pragma once

// Things that happened, in order, recorded from any thread (an engine thread,
// a callback of the code under test) and awaited by the test thread within
// the await limit. Thread-safe.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testing/await_limit.h"

namespace KestroTest {

class Awaiter {
  public:
    void Add(std::string entry) {
        std::lock_guard lock(m_Mutex);
        m_Entries.push_back(std::move(entry));
        m_Changed.notify_all();
    }
    // True once `entry` was recorded; false when the await limit passed.
    bool WaitFor(const std::string& entry) {
        return WaitUntil([&](const std::vector<std::string>& entries) { return Contains(entries, entry); });
    }
    // True once `done` holds over the entries recorded so far.
    bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, AwaitLimit(), [&] { return done(m_Entries); });
    }
    bool Has(const std::string& entry) {
        std::lock_guard lock(m_Mutex);
        return Contains(m_Entries, entry);
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(m_Mutex);
        return m_Entries;
    }
    std::vector<std::string> Entries() { return Events(); }
    void Clear() {
        std::lock_guard lock(m_Mutex);
        m_Entries.clear();
    }

  private:
    static bool Contains(const std::vector<std::string>& entries, const std::string& entry) {
        for (const auto& e : entries) {
            if (e == entry) {
                return true;
            }
        }
        return false;
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Entries;
};

}  // namespace KestroTest
