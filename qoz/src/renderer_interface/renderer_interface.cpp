/*
 * Turns a window renderer's callbacks into engine events that carry `windowId` and are posted on
 * the shared loop. Stats, recreate requests and fatal errors each become their own event type.
 * ReportMetrics narrows the metric into OnRendererStats's argument range and then goes through
 * that virtual method, so an override of OnRendererStats also receives metrics.
 */
#include "renderer_interface/renderer_interface.h"

#include <algorithm>
#include <limits>

#include "events/kestro_event.h"
#include "logger/logger.h"

namespace QOZ {

RendererInterface::RendererInterface(int32_t windowId, std::shared_ptr<EventLoopAbstract> eventLoop)
    : windowId(windowId), eventLoop(std::move(eventLoop)) {}

void RendererInterface::OnRendererStats(uint64_t duration, int32_t fps) {
    // With no loop, stats are dropped silently, while the two failure callbacks below log an
    // error.
    if (!eventLoop) {
        return;
    }
    KestroVideoRendererStatsEvent event;
    event.windowId = windowId;
    event.duration = duration;
    // The cast is only well defined for non-negative rates; ReportMetrics clamps below at 0 before
    // calling here.
    event.fps = static_cast<uint32_t>(fps);
    eventLoop->PostEvent(MakeKestroEvent(event));
}

void RendererInterface::OnRendererRequireRecreate() {
    if (!eventLoop) {
        KLOG_ERROR("No post event function given to send renderer fatal error");
        return;
    }
    KestroVideoRendererRequireRecreateEvent event;
    event.windowId = windowId;
    eventLoop->PostEvent(MakeKestroEvent(event));
}

void RendererInterface::OnRendererFatalError() {
    if (!eventLoop) {
        KLOG_ERROR("No post event function given to send renderer fatal error");
        return;
    }
    KestroVideoRendererFatalErrorEvent event;
    event.windowId = windowId;
    eventLoop->PostEvent(MakeKestroEvent(event));
}

// Example: -5 becomes 0 and 5000000000 becomes 2147483647, so the int32 cast at the call cannot
// change the value.
void RendererInterface::ReportMetrics(std::uint64_t averageMs, std::int64_t framesPerSecond) {
    // A frame rate never comes near the 32-bit range; clamp rather than wrap.
    const std::int64_t fps =
        std::clamp<std::int64_t>(framesPerSecond, 0, std::numeric_limits<int32_t>::max());
    OnRendererStats(averageMs, static_cast<int32_t>(fps));
}

}  // namespace QOZ
