// Sets the overlay's page up in the browser and keeps it where it belongs:
// downloads denied, the page's script and binding installed before any of
// the page's own, a transparent background at the view's size, top-frame
// navigations away from the page's origin refused, and every other page
// (pop-ups, new windows) closed as soon as it appears.
// Helper main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "helper/binding/page_stub.h"
#include "platform/browser/devtools/devtools_client.h"

namespace KestroHelper {

struct PageSetup {
    // The page target and its attached session; its top frame.
    std::string targetId;
    std::string sessionId;
    std::string mainFrameId;
    std::string url;
    // "https://host[:port]" of `url`.
    std::string origin;
    PageStubNames names;
    uint32_t width = 0;
    uint32_t height = 0;
    double scale = 1.0;
};

class PageGuard {
  public:
    PageGuard(KestroPlatform::DevToolsClient& client, PageSetup setup);

    // Sends the set-up commands in order, the navigation last.
    void Begin();
    // Browser and page events: paused document requests, new targets.
    void OnEvent(const KestroPlatform::DevToolsEvent& event);

    uint64_t BlockedNavigations() const { return blockedNavigations; }
    uint64_t ClosedTargets() const { return closedTargets; }

  private:
    void RequestPaused(const KestroPlatform::DevToolsJson& params);
    void TargetCreated(const KestroPlatform::DevToolsJson& params);

    KestroPlatform::DevToolsClient& client;
    PageSetup setup;
    uint64_t blockedNavigations = 0;
    uint64_t closedTargets = 0;
};

}  // namespace KestroHelper
