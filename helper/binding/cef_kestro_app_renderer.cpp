/*
 * Keeps at most one page binding, for the top frame's script context when it shows the configured
 * origin, and routes page calls and viewer messages to it. OnContextCreated replaces the binding
 * and OnContextReleased drops it when its own context goes. Calls or messages that find no
 * matching binding are counted in droppedMessages and refused.
 */
#include "helper/binding/cef_kestro_app_renderer.h"

#include <utility>

namespace KestroHelper {

CefKestroAppRenderer::CefKestroAppRenderer(std::string origin,
                                           KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame,
                                           CefV8Binding::Diagnostics diagnostics)
    : origin(std::move(origin)), frame(std::move(frame)), diagnostics(std::move(diagnostics)) {}

bool CefKestroAppRenderer::OnContextCreated(const std::shared_ptr<CefV8Context>& context, bool mainFrame,
                                            const std::string& contextOrigin) {
    // A subframe's context is refused before the reset below, so it leaves the top frame's binding
    // in place.
    if (!mainFrame) {
        ++refusedContexts;
        return false;
    }
    // A new document in the top frame ends the old one's binding and every
    // callback it held, whatever its origin.
    binding.reset();
    // An empty configured origin refuses every context, so after the reset above no binding
    // exists; a null context or another origin is refused the same way.
    if (!context || origin.empty() || contextOrigin != origin) {
        ++refusedContexts;
        return false;
    }
    binding = std::make_unique<CefV8Binding>(frame, context, diagnostics);
    return true;
}

void CefKestroAppRenderer::OnContextReleased(const CefV8Context* context) {
    if (binding && binding->Context() == context) {
        binding.reset();
    }
}

bool CefKestroAppRenderer::OnPageCall(const CefV8Context* context, std::string_view payload) {
    if (!binding || binding->Context() != context) {
        ++droppedMessages;
        return false;
    }
    return binding->Execute(payload);
}

bool CefKestroAppRenderer::OnProcessMessageReceived(const KestroPlatform::CefProcessMessage& message) {
    if (!binding) {
        ++droppedMessages;
        return false;
    }
    return binding->OnProcessMessageReceived(message);
}

}  // namespace KestroHelper
