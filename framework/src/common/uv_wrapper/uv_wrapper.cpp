#include "uv_wrapper/uv_wrapper.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_set>

#include "logger/logger.h"

namespace {

// The handles these wrappers allocated and have not freed yet. UvLoopDestroy
// consults it so that a loop torn down with some of them still open frees
// them instead of leaking them, while handles that belong to someone else
// (embedded in other objects) are closed but never freed.
class OwnedHandles {
  public:
    void Add(const uv_handle_t* handle) {
        std::lock_guard lock(m_Mutex);
        m_Handles.insert(handle);
    }
    void Remove(const uv_handle_t* handle) {
        std::lock_guard lock(m_Mutex);
        m_Handles.erase(handle);
    }
    bool Contains(const uv_handle_t* handle) {
        std::lock_guard lock(m_Mutex);
        return m_Handles.count(handle) != 0;
    }

  private:
    std::mutex m_Mutex;
    std::unordered_set<const uv_handle_t*> m_Handles;
};

// Never destroyed: loop threads that outlive main (a process-wide manager
// still winding down at exit) may close handles after static destructors ran.
OwnedHandles& Owned() {
    static auto* owned = new OwnedHandles;
    return *owned;
}

template <typename T>
T* NewHandle() {
    auto* handle = new T{};
    Owned().Add(reinterpret_cast<uv_handle_t*>(handle));
    return handle;
}

void FreeHandle(uv_handle_t* handle) {
    Owned().Remove(handle);
    switch (handle->type) {
        case UV_NAMED_PIPE:
            delete reinterpret_cast<uv_pipe_t*>(handle);
            break;
        case UV_TIMER:
            delete reinterpret_cast<uv_timer_t*>(handle);
            break;
        case UV_PROCESS:
            delete reinterpret_cast<uv_process_t*>(handle);
            break;
        default:
            // Only the three kinds above are ever allocated here.
            KLOG_ERROR("uv_wrapper: unexpected handle type {} freed", UvHandleTypeName(handle->type));
            break;
    }
}

void FreeingCloseCallback(uv_handle_t* handle) {
    FreeHandle(handle);
}

void FreeingClose(uv_handle_t* handle) {
    if (handle == nullptr) {
        return;
    }
    uv_close(handle, FreeingCloseCallback);
}

}  // namespace

void UvLogError(const char* operation, int code) {
    std::array<char, 1024> text{};
    uv_strerror_r(code, text.data(), text.size());
    KLOG_ERROR("{} error: {}", operation, text.data());
}

uv_loop_t* UvLoopCreate() {
    auto* loop = new uv_loop_t{};
    if (int r = uv_loop_init(loop); r != 0) {
        UvLogError("uv_loop_init", r);
        delete loop;
        return nullptr;
    }
    return loop;
}

bool UvRun(uv_loop_t* loop) {
    if (int r = uv_run(loop, UV_RUN_DEFAULT); r != 0) {
        UvLogError("uv_run", r);
        return false;
    }
    return true;
}

void UvLoopDestroy(uv_loop_t* loop) {
    if (loop == nullptr) {
        return;
    }
    uv_stop(loop);
    // Close everything still open, so that running the loop cannot block on an
    // active handle and uv_loop_close does not find it busy. The first run
    // after uv_stop only clears the stop flag; the following ones run the
    // close callbacks and wait for requests still in flight. Handles opened by
    // a close callback are caught by the next walk.
    auto closeOpen = [](uv_handle_t* handle, void*) {
        if (uv_is_closing(handle)) {
            return;
        }
        if (Owned().Contains(handle)) {
            uv_close(handle, FreeingCloseCallback);
        } else {
            uv_close(handle, nullptr);
        }
    };
    do {
        uv_walk(loop, closeOpen, nullptr);
    } while (uv_run(loop, UV_RUN_ONCE) != 0);
    if (int r = uv_loop_close(loop); r != 0) {
        UvLogError("uv_loop_close", r);
        return;
    }
    delete loop;
}

void UvHandleClose(uv_handle_t* handle) {
    FreeingClose(handle);
}

uv_pipe_t* UvPipeCreate(uv_loop_t* loop) {
    auto* pipe = NewHandle<uv_pipe_t>();
    if (int r = uv_pipe_init(loop, pipe, 0); r != 0) {
        UvLogError("uv_pipe_init", r);
        FreeingClose(reinterpret_cast<uv_handle_t*>(pipe));
        return nullptr;
    }
    return pipe;
}

bool UvReadStart(uv_stream_t* stream, uv_alloc_cb allocCb, uv_read_cb readCb) {
    if (int r = uv_read_start(stream, allocCb, readCb); r != 0) {
        UvLogError("uv_read_start", r);
        return false;
    }
    return true;
}

uv_timer_t* UvTimerCreate(uv_loop_t* loop) {
    auto* timer = NewHandle<uv_timer_t>();
    if (int r = uv_timer_init(loop, timer); r != 0) {
        UvLogError("uv_timer_init", r);
        UvTimerClose(timer);
        return nullptr;
    }
    return timer;
}

bool UvTimerStart(uv_timer_t* timer, uv_timer_cb callback, uint64_t timeoutMs, uint64_t repeatMs) {
    if (int r = uv_timer_start(timer, callback, timeoutMs, repeatMs); r != 0) {
        UvLogError("uv_timer_start", r);
        UvTimerStop(timer);
        UvTimerClose(timer);
        return false;
    }
    return true;
}

void UvTimerStop(uv_timer_t* timer) {
    auto* handle = reinterpret_cast<uv_handle_t*>(timer);
    if (!uv_is_active(handle)) {
        return;
    }
    if (int r = uv_timer_stop(timer); r != 0) {
        UvLogError("uv_timer_stop", r);
    }
}

void UvTimerClose(uv_timer_t* timer) {
    auto* handle = reinterpret_cast<uv_handle_t*>(timer);
    if (uv_is_closing(handle)) {
        return;
    }
    handle->data = nullptr;
    FreeingClose(handle);
}

uv_process_t* UvSpawn(uv_loop_t* loop, const uv_process_options_t* options) {
    auto* process = NewHandle<uv_process_t>();
    if (int r = uv_spawn(loop, process, options); r != 0) {
        UvLogError("uv_spawn", r);
        // A failed uv_spawn has already linked the handle into the loop, so it
        // must go through a close before its memory can be released.
        FreeingClose(reinterpret_cast<uv_handle_t*>(process));
        return nullptr;
    }
    return process;
}

void UvProcessClose(uv_process_t* process) {
    FreeingClose(reinterpret_cast<uv_handle_t*>(process));
}

bool UvProcessKill(uv_process_t* process, int signal) {
    KLOG_INFO("Kill process pid={} using signal={}", uv_process_get_pid(process), signal);
    if (int r = uv_process_kill(process, signal); r != 0) {
        UvLogError("uv_process_kill", r);
        return false;
    }
    return true;
}

std::string UvHandleTypeName(uv_handle_type type) {
    switch (type) {
        case UV_UNKNOWN_HANDLE:
            return "UV_UNKNOWN_HANDLE";
#define KESTRO_UV_HANDLE_NAME(upper, lower) \
    case UV_##upper:                        \
        return "UV_" #upper;
            UV_HANDLE_TYPE_MAP(KESTRO_UV_HANDLE_NAME)
#undef KESTRO_UV_HANDLE_NAME
        case UV_FILE:
            return "UV_FILE";
        default:
            break;
    }
    return std::to_string(static_cast<int>(type));
}
