// The window's renderer as the composition manager sees it. The manager
// knows streams by their LayoutPainter; a VideoLayoutPainter carries the
// pipeline's VideoPainter, and every call is passed on to the renderer with
// it. A LayoutPainter that carries no VideoPainter is ignored (logged).
// Thread of the composition manager (the application's event thread).
#pragma once

#include <memory>

#include "edid/composition_manager.h"
#include "video/src/video_renderer.h"

namespace QOZ {

class VideoLayoutPainter : public LayoutPainter {
  public:
    explicit VideoLayoutPainter(std::shared_ptr<VideoPainter> painter) : painter(std::move(painter)) {}
    bool SupportsTransform() const override { return painter && painter->UsesTransform(); }
    const std::shared_ptr<VideoPainter>& GetPainter() const { return painter; }

  private:
    std::shared_ptr<VideoPainter> painter;
};

class LayoutRendererAdapter : public LayoutRenderer {
  public:
    explicit LayoutRendererAdapter(std::shared_ptr<VideoRenderer> renderer) : renderer(std::move(renderer)) {}

    void AddPainter(const std::shared_ptr<LayoutPainter>& painter) override;
    void RemovePainter(const std::shared_ptr<LayoutPainter>& painter) override;
    void SortPainters() override;
    // The layout's row-major matrix for row vectors is, element for element,
    // the column-major matrix for column vectors that painters take.
    void SetPainterTransform(const std::shared_ptr<LayoutPainter>& painter,
                             const Matrix4& transform) override;
    void SetPainterFrame(const std::shared_ptr<LayoutPainter>& painter, uint64_t x, uint64_t y,
                         uint64_t width, uint64_t height, float angle) override;

  private:
    static std::shared_ptr<VideoPainter> Unwrap(const std::shared_ptr<LayoutPainter>& painter);

    std::shared_ptr<VideoRenderer> renderer;
};

}  // namespace QOZ
