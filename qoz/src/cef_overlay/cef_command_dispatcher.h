// Turns the page's command messages into calls on the application. Only the
// main frame of the page's own origin may call: a message from a subframe or
// from any other origin is refused and counted. Every message is checked
// against the command table (count, kinds, ranges, names); a command that
// fails a check is not carried out and, when the page passed a callback,
// the callback is answered CALL_REJECTED. Argument values are never logged.
//
// Created, used and destroyed on the main thread; the completions it hands
// to the application may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app_interface/app_interface.h"
#include "platform/browser/cef_frame.h"

namespace QOZ {

class CefRendererAppObserver;

class CefCommandDispatcher {
  public:
    struct Counters {
        uint64_t unknown = 0;        // names outside the table
        uint64_t foreign = 0;        // wrong frame or origin
        uint64_t rejected = 0;       // failed a check
        uint64_t appGone = 0;        // dropped: the application has ended
    };

    // Creates the page's observer and registers it with the application
    // when it is alive. `allowedOrigin` is the only origin that may call.
    CefCommandDispatcher(KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame,
                         const std::weak_ptr<AppInterface>& app, std::string allowedOrigin);
    ~CefCommandDispatcher();
    CefCommandDispatcher(const CefCommandDispatcher&) = delete;
    CefCommandDispatcher& operator=(const CefCommandDispatcher&) = delete;

    // True when the name is a page command coming from the allowed page
    // (whatever the command then does); false otherwise.
    bool OnProcessMessageReceived(const KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage>& message);

    const Counters& GetCounters() const { return counters; }
    const std::shared_ptr<CefRendererAppObserver>& GetObserver() const { return observer; }

  private:
    KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame;
    std::weak_ptr<AppInterface> app;
    std::string allowedOrigin;
    std::shared_ptr<CefRendererAppObserver> observer;
    Counters counters;
};

}  // namespace QOZ
