#pragma once

#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "logger/logger.h"

// One lazily created instance of T per process, alive from the first
// `instance` call until process exit.
template <typename T>
class Singleton {
  public:
    // Any thread. Returns the one T, creating it from `args` on first use;
    // once it exists, the arguments of later calls are ignored.
    template <typename... Args>
    static T* instance(Args&&... args) {
        // The logger is built before, and therefore destroyed after, every
        // singleton, so instances may log until the very end.
        Kestro::SpdlogLogger::Instance();
        Storage& storage = GetStorage();
        // Creation is serialised: two threads racing for the first instance
        // must not both build one and destroy the other's under its user.
        std::lock_guard lock(storage.creation);
        if (!storage.object) {
            KLOG_INFO("Creating singleton of type {}", typeid(T).name());
            storage.object = std::make_unique<T>(std::forward<Args>(args)...);
        }
        return storage.object.get();
    }

    Singleton() = delete;

  private:
    struct Storage {
        std::mutex creation;
        std::unique_ptr<T> object;
    };

    // One storage per T, shared by every argument list `instance` is called
    // with.
    static Storage& GetStorage() {
        static Storage storage;
        return storage;
    }
};
