// The engine's abstract platform: the window-to-renderer map shared by every
// platform, and the operations with a common default. The factories are the
// front end's (declared by the platform that implements them). The renderer
// map is touched only from the application's event thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"

class VideoRenderer;  // the video pipeline's renderer of one window

namespace QOZ {

class PlatformInterface {
  public:
    virtual ~PlatformInterface() = default;

    // Files the crash reporter attaches to its reports; none by default.
    virtual std::vector<std::string> GetCrashReportAttachments() { return {}; }

    std::shared_ptr<VideoRenderer> getRenderer(int32_t windowId) const {
        auto it = renderers.find(windowId);
        if (it == renderers.end()) {
            KLOG_INFO("Renderer {} not available", windowId);
            return {};
        }
        KLOG_INFO("Renderer {} available", windowId);
        return it->second;
    }

    void removeRenderer(int32_t windowId) { renderers.erase(windowId); }

  protected:
    // Filled by the platform's renderer factory.
    std::map<int32_t, std::shared_ptr<VideoRenderer>> renderers;
};

}  // namespace QOZ
