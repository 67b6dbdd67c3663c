#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace KestroUtils {

// A queue handed from producers to one consumer that waits for it: push from
// any thread, pop with a time-out from the consumer's thread. The producer
// bounds the queue itself (the video channel drops stale frames); the queue
// only serialises access and wakes the waiter. Any thread.
template <typename T>
class async_queue {
  public:
    void push(T value) {
        {
            std::lock_guard lock(m_Mutex);
            m_Items.push_back(std::move(value));
            m_HasData = true;
        }
        m_Condition.notify_one();
    }

    // The front element, waiting at most `timeoutMs` (steady clock) for one;
    // empty when the time ran out with nothing queued.
    std::optional<T> pop(std::int64_t timeoutMs) {
        std::unique_lock lock(m_Mutex);
        if (m_Items.empty()) {
            m_HasData = false;
            m_Condition.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                 [this] { return m_HasData; });
            if (m_Items.empty()) {
                return std::nullopt;
            }
        }
        T value = std::move(m_Items.front());
        m_Items.pop_front();
        return value;
    }

    std::size_t size() const {
        std::lock_guard lock(m_Mutex);
        return m_Items.size();
    }

    // Calls `function` with the front element (a const reference) under the
    // lock; false when the queue is empty.
    template <typename F>
    bool peek_front(F&& function) const {
        std::lock_guard lock(m_Mutex);
        if (m_Items.empty()) {
            return false;
        }
        function(m_Items.front());
        return true;
    }

    // Destroys every element.
    void clear() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_Mutex);
            dropped.swap(m_Items);
            m_HasData = false;
        }
    }

  private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Condition;
    std::deque<T> m_Items;
    bool m_HasData = false;
};

}  // namespace KestroUtils
