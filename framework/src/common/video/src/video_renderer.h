#pragma once

#include <cstdint>
#include <memory>

#include "stats/stats_list.h"
#include "video/src/video_painter.h"

// A window's renderer: keeps the painters that draw into the window in
// z-order, passes layout to them and counts presented frames. Implemented by
// the platform; the rendering engine calls Render in a loop.
class VideoRenderer {
  public:
    explicit VideoRenderer(std::uint8_t identifier)
        : m_Stats(0, "video_renderer"), m_PresentedFrames(m_Stats.AddStat("presented_frames")), m_Id(identifier) {}
    virtual ~VideoRenderer() = default;

    virtual std::int32_t Init() = 0;
    virtual bool Stop() = 0;
    virtual void AddPainter(const std::shared_ptr<VideoPainter>& painter) = 0;
    virtual void RemovePainter(const std::shared_ptr<VideoPainter>& painter) = 0;
    virtual void SortPainters() = 0;
    virtual void SetPainterTransform(const std::shared_ptr<VideoPainter>& painter, const VideoPainter::Matrix& matrix) = 0;
    virtual void SetPainterViewport(const std::shared_ptr<VideoPainter>& painter, std::int32_t x, std::int32_t y,
                                    std::int32_t width, std::int32_t height, float scale) = 0;
    virtual void SetWindowSize(std::uint64_t width, std::uint64_t height) = 0;
    // One turn of the rendering loop; negative codes are renderer errors.
    virtual std::int32_t Render() = 0;
    // The "presented_frames" total; -1 for a null `out`.
    virtual std::int32_t GetStats(std::uint64_t* out) {
        if (out == nullptr) {
            return -1;
        }
        *out = m_Stats.GetStat(m_PresentedFrames).GetTotal();
        return 0;
    }
    std::uint8_t GetId() const { return m_Id; }

  protected:
    StatsList m_Stats;
    std::uint8_t m_PresentedFrames;

  private:
    std::uint8_t m_Id;
};
