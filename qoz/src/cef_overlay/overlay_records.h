// The shared objects of page events (resolution, screen, window, topology,
// layout, statistics) and their conversion from the application's values.
// Plain values and pure functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app_interface/topology.h"
#include "ctrlchanv2/quendor_stats.h"
#include "edid/composition_manager.h"
#include "overlay_protocol/notification_names.h"

namespace QOZ {

// Each record struct offers ForEachField, which calls f(key, member) in a fixed order. Members
// that are themselves records, or vectors of records, let a visitor recurse through nested
// objects. The key texts are what the page sees: members can be renamed freely, but the keys
// cannot.
struct OverlayResolution {
    uint64_t height = 0;
    uint64_t width = 0;
    // The rate is a float; height and width are unsigned 64-bit.
    float rate = 0.0f;
    template <typename F>
    void ForEachField(F&& f) const {
        f("height", height);
        f("width", width);
        f("rate", rate);
    }
};

struct OverlayScreen {
    // An id kept as text: ToOverlayScreen fills it through IdText.
    std::string id;
    std::string manufacturer;
    std::string model;
    bool known = false;
    float scaling = 0.0f;
    OverlayResolution currentResolution;
    std::vector<OverlayResolution> availableResolutions;
    template <typename F>
    void ForEachField(F&& f) const {
        f("id", id);
        f("manufacturer", manufacturer);
        f("model", model);
        f("known", known);
        f("scaling", scaling);
        f("currentResolution", currentResolution);
        f("availableResolutions", availableResolutions);
    }
};

struct OverlayWindowVm {
    OverlayResolution resolution;
    float scaling = 0.0f;
    // A signed value that ToOverlayTopology fills from OrientationDegrees of the window's
    // rotation.
    int32_t orientation = 0;
    template <typename F>
    void ForEachField(F&& f) const {
        f("resolution", resolution);
        f("scaling", scaling);
        f("orientation", orientation);
    }
};

struct OverlayWindow {
    int32_t id = 0;
    bool isMain = false;
    std::string screenId;
    OverlayWindowVm vm;
    template <typename F>
    void ForEachField(F&& f) const {
        f("id", id);
        // These keys are snake_case although the members are camelCase; the page reads the keys as
        // written here.
        f("is_main", isMain);
        f("screen_id", screenId);
        f("vm", vm);
    }
};

struct OverlayTopology {
    std::vector<OverlayWindow> windows;
    std::vector<OverlayScreen> screens;
    template <typename F>
    void ForEachField(F&& f) const {
        f("windows", windows);
        f("screens", screens);
    }
};

struct OverlayPosition {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    template <typename F>
    void ForEachField(F&& f) const {
        f("x", x);
        f("y", y);
        f("width", width);
        f("height", height);
    }
};

struct OverlayLayout {
    OverlayPosition position;
    template <typename F>
    void ForEachField(F&& f) const {
        f("position", position);
    }
};

inline OverlayResolution ToOverlayResolution(const Settings::ScreenConfiguration& c) {
    // Aggregate initialisation by position: swapping the order of the struct's members would swap
    // these values without any error.
    return {c.height, c.width, c.rate};
}

inline OverlayScreen ToOverlayScreen(const Screen& screen) {
    // Positional as well, in OverlayScreen's member order; the resolution list starts empty and is
    // filled from the screen's list below, in the same order.
    OverlayScreen out{IdText(screen.id), screen.manufacturer, screen.model, screen.known, screen.scaling,
                      ToOverlayResolution(screen.currentResolution), {}};
    for (const auto& mode : screen.availableResolutions) {
        out.availableResolutions.push_back(ToOverlayResolution(mode));
    }
    return out;
}

// Windows and screens keep the topology's order. Each window's vm supplies its resolution, scaling
// and rotation.
inline OverlayTopology ToOverlayTopology(const Topology& topology) {
    OverlayTopology out;
    for (const auto& window : topology.windows) {
        // The nested braces follow OverlayWindow's member order, then OverlayWindowVm's.
        out.windows.push_back({window.id, window.isMain, IdText(window.screenId),
                               {ToOverlayResolution(window.vm), window.vm.scaling,
                                OrientationDegrees(window.vm.rotation)}});
    }
    for (const auto& screen : topology.screens) {
        out.screens.push_back(ToOverlayScreen(screen));
    }
    return out;
}

inline OverlayLayout ToOverlayLayout(const VideoLayout& layout) {
    // The x, y, width and height of the layout map one to one onto the position record.
    return {{layout.x, layout.y, layout.width, layout.height}};
}

// The statistics report, member order as the page reads it (only the
// nested record types are used).
struct OverlayVmStats {
    // Each view holds a reference into a QuendorStats and copies nothing, so it must not outlive
    // the stats it was built from. Keys such as packet_loss repeat across the records but are
    // unique within each one.
    struct General {
        const QuendorStats::General& g;
        template <typename F>
        void ForEachField(F&& f) const {
            f("ping", g.ping);
            f("bitrate_server", g.bitrate_server);
            f("bitrate_client", g.bitrate_client);
            f("packet_loss", g.packet_loss);
        }
    };
    struct Video {
        const QuendorStats::Video& v;
        template <typename F>
        void ForEachField(F&& f) const {
            f("acquisition_fps_proxy", v.acquisition_fps_proxy);
            f("encoding_fps_proxy", v.encoding_fps_proxy);
            f("bitrate", v.bitrate);
            f("packet_loss", v.packet_loss);
            f("acquisition_delay", v.acquisition_delay);
            f("encoding_delay", v.encoding_delay);
        }
    };
    struct Audio {
        const QuendorStats::Audio& a;
        template <typename F>
        void ForEachField(F&& f) const {
            f("fps", a.fps);
            f("bitrate", a.bitrate);
            f("packet_loss", a.packet_loss);
            f("acquisition_delay", a.acquisition_delay);
            f("encoding_delay", a.encoding_delay);
        }
    };
    struct Input {
        const QuendorStats::Input& i;
        template <typename F>
        void ForEachField(F&& f) const {
            f("fps", i.fps);
            f("bitrate", i.bitrate);
            f("packet_loss", i.packet_loss);
            f("injection_delay", i.injection_delay);
        }
    };
    // The smallest record: only fps and bitrate.
    struct Cursor {
        const QuendorStats::Cursor& c;
        template <typename F>
        void ForEachField(F&& f) const {
            f("fps", c.fps);
            f("bitrate", c.bitrate);
        }
    };
};

}  // namespace QOZ
