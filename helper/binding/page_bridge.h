// Joins the browser's debugging protocol to the page binding: the page's
// script contexts come and go with the protocol's execution-context events
// (only the top frame's default context counts as the page), the page's
// posted calls arrive as "Runtime.bindingCalled" and are checked before the
// binding sees them, and deliveries go back as "Runtime.callFunctionOn" with
// the message as a JSON argument, never as script text.
// Helper main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "helper/binding/cef_kestro_app_renderer.h"
#include "platform/browser/devtools/devtools_client.h"

namespace KestroHelper {

class PageBridge {
  public:
    // `binding` and `delivery` are the names the page's script uses;
    // `sessionId` the page target's session; `mainFrameId` its top frame.
    PageBridge(KestroPlatform::DevToolsClient& client, CefKestroAppRenderer& app, std::string sessionId,
               std::string mainFrameId, std::string binding, std::string delivery);

    // One protocol event; events of other sessions or methods are ignored.
    void OnEvent(const KestroPlatform::DevToolsEvent& event);

    uint64_t RefusedCalls() const { return refusedCalls; }

  private:
    class Context;

    void ContextCreated(const KestroPlatform::DevToolsJson& params);
    void ContextDestroyed(int64_t id);
    void BindingCalled(const KestroPlatform::DevToolsJson& params);

    KestroPlatform::DevToolsClient& client;
    CefKestroAppRenderer& app;
    std::string sessionId;
    std::string mainFrameId;
    std::string bindingName;
    std::string deliveryName;
    std::map<int64_t, std::shared_ptr<Context>> contexts;
    uint64_t refusedCalls = 0;
};

}  // namespace KestroHelper
