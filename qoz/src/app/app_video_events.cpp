// The video streams' life as the windows see it.
#include "app/app.h"
#include "edid/composition_manager.h"
#include "logger/logger.h"

namespace QOZ {

void App::HandleEvent(const KestroVideoChannelStartedEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Video channel started on client {} not found", event.clientId);
        return;
    }
    KLOG_INFO("Client {} / Output {} : video stream started", event.clientId, static_cast<int>(event.outputId));
    DumpClientWindowTopology();
    const int32_t window = FindWindowOfOutput(event.clientId, event.outputId);
    const auto manager = compositionManagers.find(window);
    if (manager != compositionManagers.end() && manager->second) {
        manager->second->RegisterPainter(static_cast<uint16_t>((event.clientId << 8) | event.outputId),
                                         m_PrimaryClient->GetVideoPipeline(event.outputId));
    }
}

}  // namespace QOZ
