// The renderer side of the helper: gives the page's top frame, and only when
// it shows the configured origin, the binding of its script context, and
// routes the viewer's messages to that binding. A new context replaces the
// old binding and its callbacks; a released one takes its binding along.
// Renderer main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "helper/binding/cef_v8_binding.h"

namespace KestroHelper {

class CefKestroAppRenderer {
  public:
    // `origin` is the page's own ("https://host[:port]"); `frame` carries
    // the page's commands to the viewer.
    CefKestroAppRenderer(std::string origin, KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame,
                         CefV8Binding::Diagnostics diagnostics = {});

    // A script context came up. True when it got the binding.
    bool OnContextCreated(const std::shared_ptr<CefV8Context>& context, bool mainFrame,
                          const std::string& origin);
    void OnContextReleased(const CefV8Context* context);
    // A call the page posted from `context`; calls from any other context
    // are refused.
    bool OnPageCall(const CefV8Context* context, std::string_view payload);
    // A message from the viewer; false when no binding handles it.
    bool OnProcessMessageReceived(const KestroPlatform::CefProcessMessage& message);

    CefV8Binding* Binding() { return binding.get(); }
    uint64_t DroppedMessages() const { return droppedMessages; }
    uint64_t RefusedContexts() const { return refusedContexts; }

  private:
    std::string origin;
    KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame;
    CefV8Binding::Diagnostics diagnostics;
    std::unique_ptr<CefV8Binding> binding;
    uint64_t droppedMessages = 0;
    uint64_t refusedContexts = 0;
};

}  // namespace KestroHelper
