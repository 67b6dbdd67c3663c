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

    // Where the client writes its files; false when unknown.
    virtual bool GetWriteLocation(std::string& path) {
        (void)path;
        return false;
    }
    // Where the client's read-only resources are; false when unknown.
    virtual bool GetRessourcesPath(std::string& path) {
        (void)path;
        return false;
    }
    // Hands a URL that already passed the application's checks to the
    // system; true when the system took it.
    virtual bool OpenUrl(const std::string& url) {
        (void)url;
        return false;
    }
    // The machine's power source as the platform numbers it; 0 unknown.
    virtual int32_t GetPowerSource() { return 0; }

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
