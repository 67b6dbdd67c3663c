/*
 * Finds, once per process, the first render node by name on which a VAAPI device can be created.
 */
#include "video/src/ffmpeg/vaapi_render_node.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <filesystem>
#include <vector>

#include "logger/logger.h"

std::optional<std::string> FindVaapiRenderNode() {
    // A function-local static runs the probe once, even with concurrent callers; its result, none
    // included, is kept for the process's life.
    static const std::optional<std::string> node = []() -> std::optional<std::string> {
        std::vector<std::string> nodes;
        std::error_code error;
        // The error_code overload makes a missing /dev/dri give no entries instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("renderD", 0) == 0) {
                nodes.push_back(entry.path().string());
            }
        }
        // Sorted by name, so renderD128 is tried before renderD129.
        std::sort(nodes.begin(), nodes.end());
        for (const auto& candidate : nodes) {
            AVBufferRef* device = nullptr;
            if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, candidate.c_str(), nullptr, 0) == 0) {
                av_buffer_unref(&device);
                KLOG_INFO("VAAPI render node {} opens", candidate);
                return candidate;
            }
        }
        KLOG_INFO("no usable VAAPI render node (/dev/dri/renderD*)");
        return std::nullopt;
    }();
    return node;
}
