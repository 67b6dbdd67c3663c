// The observer holder of the QUIC layer and the channel manager: a plain
// pointer (not owning) or a weak pointer, locked into a shared pointer for
// each notification.
//
// Threads: any. Copying locks the source; assignment takes both holders'
// mutexes without deadlock, so two holders may be assigned crosswise from two
// threads.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <variant>

namespace Kestro::NetworkProtocol::Utils {

template <typename T>
class ObserverPtr {
  public:
    ObserverPtr() = default;
    ObserverPtr(T* plain) : m_Target(plain) {}  // NOLINT: implicit, like a pointer
    ObserverPtr(std::weak_ptr<T> weak) : m_Target(std::move(weak)) {}  // NOLINT

    ObserverPtr(const ObserverPtr& other) {
        std::lock_guard lock(other.m_Mutex);
        m_Target = other.m_Target;
    }

    ObserverPtr& operator=(const ObserverPtr& other) {
        if (this == &other) {
            return *this;
        }
        // Lock one, try the other; on failure release, yield and start again
        // from the other, so crosswise assignments cannot deadlock.
        std::mutex* first = &m_Mutex;
        std::mutex* second = &other.m_Mutex;
        for (;;) {
            first->lock();
            if (second->try_lock()) {
                break;
            }
            first->unlock();
            std::this_thread::yield();
            std::swap(first, second);
        }
        m_Target = other.m_Target;
        m_Mutex.unlock();
        other.m_Mutex.unlock();
        return *this;
    }

    bool empty() const {
        std::lock_guard lock(m_Mutex);
        if (const auto* plain = std::get_if<T*>(&m_Target)) {
            return *plain == nullptr;
        }
        return std::get<std::weak_ptr<T>>(m_Target).expired();
    }

    // A plain pointer comes back in a shared pointer that owns nothing; a weak
    // pointer is locked (empty when expired).
    std::shared_ptr<T> lock() const {
        std::lock_guard lock(m_Mutex);
        if (const auto* plain = std::get_if<T*>(&m_Target)) {
            return std::shared_ptr<T>(*plain, [](T*) {});
        }
        return std::get<std::weak_ptr<T>>(m_Target).lock();
    }

    // The same kind of holder for a base class of T (null and expired stay so).
    template <typename Base>
    ObserverPtr<Base> as() const {
        std::lock_guard lock(m_Mutex);
        if (const auto* plain = std::get_if<T*>(&m_Target)) {
            return ObserverPtr<Base>(static_cast<Base*>(*plain));
        }
        return ObserverPtr<Base>(std::weak_ptr<Base>(std::get<std::weak_ptr<T>>(m_Target).lock()));
    }

  private:
    mutable std::mutex m_Mutex;
    std::variant<T*, std::weak_ptr<T>> m_Target{static_cast<T*>(nullptr)};
};

}  // namespace Kestro::NetworkProtocol::Utils
