// Completion of an application-interface request that travels inside an
// engine event to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

// What the caller of a request implements to learn its result: 0 or a
// negative engine error code.
class CmdCompletionCb {
  public:
    virtual ~CmdCompletionCb() = default;
    virtual void OnCompleted(int32_t result) = 0;
};

// Owning, copyable handle on a CmdCompletionCb. Events are copied (into the
// pending queue, into the delivery task), and every copy shares one
// completion: the first Complete wins, later ones do nothing, and when the
// last copy goes away without anybody completing it (an event dropped by a
// refusing loop, an event nobody handles, a queue discarded at shutdown) the
// callback is completed with kDroppedResult, so a waiting caller always hears
// back exactly once. The callback object is destroyed right after it ran.
// Any thread; the callback runs on the thread that completes or drops it.
class CompletionHandle {
  public:
    static constexpr int32_t kDroppedResult = CALL_REJECTED;

    CompletionHandle() = default;
    explicit CompletionHandle(std::unique_ptr<CmdCompletionCb> callback) {
        if (callback) {
            state = std::make_shared<State>(std::move(callback));
        }
    }

    // Convenience for callers that want a plain function.
    static CompletionHandle FromFunction(std::function<void(int32_t)> function) {
        if (!function) {
            return {};
        }
        class FunctionCb final : public CmdCompletionCb {
          public:
            explicit FunctionCb(std::function<void(int32_t)> f) : f(std::move(f)) {}
            void OnCompleted(int32_t result) override { f(result); }

          private:
            std::function<void(int32_t)> f;
        };
        return CompletionHandle(std::make_unique<FunctionCb>(std::move(function)));
    }

    // True when this handle carries a completion (a caller waits).
    explicit operator bool() const { return state != nullptr; }
    // True while the completion has not run yet.
    bool IsPending() const { return state && !state->done.load(std::memory_order_acquire); }

    // Runs the callback with the result unless some copy already did; true
    // when this call ran it. Without a completion it does nothing.
    bool Complete(int32_t result) const {
        if (!state) {
            return false;
        }
        return state->Run(result);
    }

  private:
    struct State {
        explicit State(std::unique_ptr<CmdCompletionCb> callback) : callback(std::move(callback)) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() { Run(kDroppedResult); }

        bool Run(int32_t result) {
            if (done.exchange(true, std::memory_order_acq_rel)) {
                return false;
            }
            // Only the winner of the exchange touches the callback.
            std::unique_ptr<CmdCompletionCb> owned = std::move(callback);
            try {
                owned->OnCompleted(result);
            } catch (const std::exception& e) {
                KLOG_ERROR("Completion callback threw: {}", e.what());
            } catch (...) {
                KLOG_ERROR("Completion callback threw an unknown exception");
            }
            return true;
        }

        std::unique_ptr<CmdCompletionCb> callback;
        std::atomic<bool> done{false};
    };

    std::shared_ptr<State> state;
};

}  // namespace QOZ
