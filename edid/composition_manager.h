// Lays out the remote video streams shown in one local window: each stream is
// fitted into the window with its aspect ratio kept, centred, and rotated
// when its remote screen is; positions are translated both ways between the
// window and each remote screen. No lock: every call runs on the thread that
// handles the application's engine events, which also creates and destroys
// the manager.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "edid/layout_matrix.h"
#include "settings/settings.h"

namespace QOZ {

// What the manager needs of a stream's painter.
class LayoutPainter {
  public:
    virtual ~LayoutPainter() = default;
    // True when the painter positions itself from a transform matrix.
    virtual bool SupportsTransform() const = 0;
};

// What the manager needs of the window's video renderer.
class LayoutRenderer {
  public:
    virtual ~LayoutRenderer() = default;
    virtual void AddPainter(const std::shared_ptr<LayoutPainter>& painter) = 0;
    virtual void RemovePainter(const std::shared_ptr<LayoutPainter>& painter) = 0;
    virtual void SortPainters() = 0;
    virtual void SetPainterTransform(const std::shared_ptr<LayoutPainter>& painter,
                                     const Matrix4& transform) = 0;
    virtual void SetPainterFrame(const std::shared_ptr<LayoutPainter>& painter, uint64_t x, uint64_t y,
                                 uint64_t width, uint64_t height, float angle) = 0;
};

struct StreamInfos {
    std::shared_ptr<LayoutPainter> painter;
    Settings::ScreenConfiguration config;  // width, height and rotation are used
    Matrix4 inputMatrix{};                 // window pixels -> remote pixels
    Matrix4 cursorMatrix{};                // inverse of inputMatrix
    std::array<float, 2> zoom{};           // window pixels per remote pixel
};

struct VideoLayout {
    int32_t windowId = -1;
    Matrix4 transform{};
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

class CompositionManager {
  public:
    using LayoutCallback = std::function<void(const std::vector<VideoLayout>&)>;

    CompositionManager(std::shared_ptr<LayoutRenderer> renderer, uint32_t windowId,
                       LayoutCallback layoutCallback, uint64_t windowWidth, uint64_t windowHeight);
    ~CompositionManager();
    CompositionManager(const CompositionManager&) = delete;
    CompositionManager& operator=(const CompositionManager&) = delete;

    // 0 on success, -1 on failure (logged; nothing changes).
    int RegisterPainter(uint16_t streamId, std::shared_ptr<LayoutPainter> painter);
    int UnregisterPainter(uint16_t streamId);
    int SetStreamInfos(uint16_t streamId, const Settings::ScreenConfiguration& config);
    int GetStreamInfos(uint16_t streamId, StreamInfos& infos) const;
    bool HasStream(uint16_t streamId) const;
    void OnWindowSizeChanged(uint64_t width, uint64_t height);
    // Window position -> remote-screen position, in place (truncated).
    int TranslateInputPosition(uint16_t streamId, int32_t* x, int32_t* y) const;
    // Remote-screen position -> window position, in place (truncated).
    int TranslateCursorPosition(uint16_t streamId, int32_t* x, int32_t* y) const;

  private:
    void ComposeLayers();

    std::shared_ptr<LayoutRenderer> renderer_;
    uint32_t windowId_;
    LayoutCallback layoutCallback_;
    std::map<uint16_t, StreamInfos> streams_;
    uint64_t windowWidth_;
    uint64_t windowHeight_;
};

}  // namespace QOZ
