// The C++ half of the page's object `kestro` in one script context: checks
// every command the page posts and sends it to the viewer, answers refused
// calls, hands the viewer's completions to their callbacks and builds the
// events for the page's listener. The page's script throws "bad arguments"
// for calls it can see are wrong; everything arriving here is checked again.
// Renderer main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "helper/binding/callback_table.h"
#include "helper/binding/cef_v8_context.h"
#include "helper/binding/page_call.h"
#include "platform/browser/cef_frame.h"
#include "platform/browser/cef_values.h"

namespace KestroHelper {

class CefV8Binding {
  public:
    // Refusals written to the diagnostics sink per binding; later ones are
    // only counted.
    static constexpr uint64_t kMaxLoggedRefusals = 16;

    using Diagnostics = std::function<void(std::string_view)>;

    // `frame` carries commands to the viewer (target PID_BROWSER).
    CefV8Binding(KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame,
                 std::shared_ptr<CefV8Context> context, Diagnostics diagnostics = {});

    // One call posted by the page. True when a message went to the viewer
    // or the listener was set; a refused call is counted and, when it named
    // a callback, answered with "CALL_REJECTED" and then unregistered.
    bool Execute(std::string_view payload);

    // A message from the viewer: a command answer or an event. False when
    // nothing here handles it (unknown name, a completion for an unknown id).
    bool OnProcessMessageReceived(const KestroPlatform::CefProcessMessage& message);

    bool HasListener() const { return listenerSet; }
    const CefV8Context* Context() const { return context.get(); }
    uint64_t RefusedCalls() const { return refusedCalls; }
    uint64_t DroppedEvents() const { return droppedEvents; }
    CallbackTable& Callbacks() { return callbacks; }

  private:
    void Refuse(PageCallFault fault, std::optional<int32_t> callbackId, bool idTaken);
    bool Deliver(const std::string& argumentsJson);

    KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame;
    std::shared_ptr<CefV8Context> context;
    Diagnostics diagnostics;
    bool listenerSet = false;
    CallbackTable callbacks;
    uint64_t refusedCalls = 0;
    uint64_t droppedEvents = 0;
};

}  // namespace KestroHelper
