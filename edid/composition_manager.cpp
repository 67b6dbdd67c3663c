/*
 * Places each registered video stream's painter in the window so the picture keeps its aspect
 * ratio, and keeps for each stream a matrix from window input positions to stream coordinates and
 * its inverse for the cursor. RegisterPainter, SetStreamInfos and OnWindowSizeChanged each rebuild
 * every layout through ComposeLayers, which pushes the placement to the renderer and hands all
 * placed layouts to the layout callback in one call. A stream entry in streams_ can hold only a
 * configuration or only a painter; ComposeLayers leaves it out until it has both a painter and a
 * nonzero size.
 */
#include "edid/composition_manager.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "logger/logger.h"

namespace QOZ {

namespace {

// Rotation code -> angle of the picture, built once.
const std::unordered_map<int32_t, float>& RotationAngles() {
    // call_once fills the map on first use, also when several threads get there at once.
    static std::once_flag once;
    static std::unordered_map<int32_t, float> angles;
    std::call_once(once, [] {
        const float pi = std::numbers::pi_v<float>;
        // Codes 1 and 3 are quarter turns in opposite directions; codes outside 0 to 3 are not
        // found, and ComposeLayers then keeps angle 0.
        angles = {{0, 0.0f}, {1, -pi / 2}, {2, pi}, {3, pi / 2}};
    });
    return angles;
}

// Truncation toward zero; values an int32 cannot hold are clamped rather
// than converted with undefined behaviour.
int32_t Truncate(float value) {
    // NaN and infinities become 0, for example a ratio from a zero size.
    if (!std::isfinite(value)) {
        return 0;
    }
    const double t = std::trunc(static_cast<double>(value));
    // Compared as double, where both int32 limits are exact, so 3e9 clamps to 2147483647.
    if (t <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (t >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(t);
}

// The point goes in as (x, y, 0, 1), so the matrix's translation applies; results truncate toward
// zero, 12.9 to 12 and -0.5 to 0.
void Translate(const Matrix4& matrix, int32_t* x, int32_t* y) {
    const Vector4 v =
        MultiplyMatrixVector({static_cast<float>(*x), static_cast<float>(*y), 0.0f, 1.0f}, matrix);
    *x = Truncate(v[0]);
    *y = Truncate(v[1]);
}

uint64_t ToUnsigned(float value) {
    // Negative values and NaN, which fails the comparison, become 0.
    return value > 0.0f ? static_cast<uint64_t>(value) : 0;
}

}  // namespace

CompositionManager::CompositionManager(std::shared_ptr<LayoutRenderer> renderer, uint32_t windowId,
                                       LayoutCallback layoutCallback, uint64_t windowWidth,
                                       uint64_t windowHeight)
    : renderer_(std::move(renderer)),
      windowId_(windowId),
      layoutCallback_(std::move(layoutCallback)),
      windowWidth_(windowWidth),
      windowHeight_(windowHeight) {
    KLOG_INFO("CompositionManager created for window id {} with size {}x{}", windowId_, windowWidth_,
              windowHeight_);
}

CompositionManager::~CompositionManager() = default;

// Fails without changing anything when the painter or renderer is null or the id already has a
// painter; an entry holding only a configuration from SetStreamInfos gets its painter here.
int CompositionManager::RegisterPainter(uint16_t streamId, std::shared_ptr<LayoutPainter> painter) {
    if (!painter) {
        KLOG_ERROR("RegisterPainter: painter is null ({})", windowId_);
        return -1;
    }
    if (!renderer_) {
        KLOG_ERROR("RegisterPainter: renderer is null ({})", windowId_);
        return -1;
    }
    auto it = streams_.find(streamId);
    if (it != streams_.end() && it->second.painter) {
        KLOG_ERROR("RegisterPainter: a painter already registered for this id {} ({})", streamId, windowId_);
        return -1;
    }
    KLOG_INFO("RegisterPainter: adding painter for stream_id {} ({})", streamId, windowId_);
    streams_[streamId].painter = painter;
    renderer_->AddPainter(painter);
    // The renderer re-sorts after each add; ComposeLayers then places the new painter together
    // with all others.
    renderer_->SortPainters();
    ComposeLayers();
    return 0;
}

// Erases the whole entry, configuration included, so a later RegisterPainter for this id is not
// placed until SetStreamInfos is called again; no relayout follows and the remaining streams keep
// their placement.
int CompositionManager::UnregisterPainter(uint16_t streamId) {
    if (!renderer_) {
        KLOG_ERROR("UnregisterPainter: renderer is null ({})", windowId_);
        return -1;
    }
    auto it = streams_.find(streamId);
    if (it == streams_.end()) {
        KLOG_WARN("UnregisterPainter: stream_id {} not found ({})", streamId, windowId_);
        return -1;
    }
    if (!it->second.painter) {
        KLOG_WARN("UnregisterPainter: painter {} is null ({})", streamId, windowId_);
        return -1;
    }
    KLOG_INFO("UnregisterPainter: removing painter for stream_id {} ({})", streamId, windowId_);
    renderer_->RemovePainter(it->second.painter);
    streams_.erase(it);
    return 0;
}

// Creates the entry if missing, so a configuration may arrive before the painter.
int CompositionManager::SetStreamInfos(uint16_t streamId, const Settings::ScreenConfiguration& config) {
    streams_[streamId].config = config;
    ComposeLayers();
    return 0;
}

int CompositionManager::GetStreamInfos(uint16_t streamId, StreamInfos& infos) const {
    auto it = streams_.find(streamId);
    if (it == streams_.end()) {
        KLOG_ERROR("GetStreamInfos: stream_id {} not found ({})", streamId, windowId_);
        return -1;
    }
    // Copies the whole entry, painter pointer and both matrices included.
    infos = it->second;
    return 0;
}

bool CompositionManager::HasStream(uint16_t streamId) const {
    return streams_.count(streamId) != 0;
}

// A zero width or height is stored, but ComposeLayers then returns early and the previous layouts
// stay in force.
void CompositionManager::OnWindowSizeChanged(uint64_t width, uint64_t height) {
    KLOG_INFO("Window size changed : new size {}x{}", width, height);
    windowWidth_ = width;
    windowHeight_ = height;
    ComposeLayers();
}

// The id is checked before the pointers, so an unknown id with null pointers is reported as an
// unknown id.
int CompositionManager::TranslateInputPosition(uint16_t streamId, int32_t* x, int32_t* y) const {
    auto it = streams_.find(streamId);
    if (it == streams_.end()) {
        KLOG_ERROR("TranslateInputPosition: stream_id {} not found ({})", streamId, windowId_);
        return -1;
    }
    if (x == nullptr || y == nullptr) {
        KLOG_ERROR("TranslateInputPosition: x or y is null ({})", windowId_);
        return -1;
    }
    Translate(it->second.inputMatrix, x, y);
    return 0;
}

// The reverse direction: stream coordinates back to window coordinates, through the inverse of the
// input matrix.
int CompositionManager::TranslateCursorPosition(uint16_t streamId, int32_t* x, int32_t* y) const {
    auto it = streams_.find(streamId);
    if (it == streams_.end()) {
        KLOG_ERROR("TranslateCursorPosition: stream_id {} not found ({})", streamId, windowId_);
        return -1;
    }
    if (x == nullptr || y == nullptr) {
        KLOG_ERROR("TranslateCursorPosition: x or y is null ({})", windowId_);
        return -1;
    }
    Translate(it->second.cursorMatrix, x, y);
    return 0;
}

// Example: window 1920x1080 (a about 1.778) and video 1280x1024 (b = 1.25); a > b, so sx is about
// 0.703 and sy 1, giving a 1350x1080 picture at x 285, y 0, and zoom 1350/1280 = 1080/1024, about
// 1.055.
void CompositionManager::ComposeLayers() {
    if (windowWidth_ == 0 || windowHeight_ == 0 || streams_.empty()) {
        KLOG_WARN("ComposeLayers: window size is zero ({}x{}) or no streams registered", windowWidth_,
                  windowHeight_);
        return;
    }
    std::vector<VideoLayout> layouts;
    for (auto& [streamId, stream] : streams_) {
        // Streams without a painter or with a zero size are left out of this round's layouts.
        if (!stream.painter || stream.config.width == 0 || stream.config.height == 0) {
            continue;
        }
        const bool transform = stream.painter->SupportsTransform();
        const bool rotated = stream.config.rotation == 1 || stream.config.rotation == 3;
        const float W = static_cast<float>(windowWidth_);
        const float H = static_cast<float>(windowHeight_);
        float vw = static_cast<float>(stream.config.width);
        float vh = static_cast<float>(stream.config.height);
        // A painter that can transform is given the rotation, so the fit uses the turned size: a
        // 1080x1920 stream at code 1 is fitted as 1920x1080.
        if (transform && rotated) {
            std::swap(vw, vh);
        }
        KLOG_INFO("Compose layer with window sizes : {:f} {:f} and video sizes : {:f} {:f}", W, H, vw, vh);

        const float a = W / H;
        const float b = vw / vh;
        float sx = 1.0f;
        float sy = 1.0f;
        // Equal ratios take the else branch with a / b = 1, so both scales stay 1 and the picture
        // fills the window.
        if (a > b) {
            sx = b / a;  // pillar-box
        } else {
            sy = a / b;  // letter-box
        }
        const float dw = W * sx;
        const float dh = H * sy;
        const float ox = (W - dw) * 0.5f;
        const float oy = (H - dh) * 0.5f;
        stream.zoom = {W * sx / vw, H * sy / vh};

        float angle = 0.0f;
        if (transform) {
            const auto& angles = RotationAngles();
            auto found = angles.find(stream.config.rotation);
            if (found != angles.end()) angle = found->second;
        }
        const Matrix4 placement = LayoutMatrix().Rotate(angle).Scale(sx, sy, 1.0f).Get();
        if (transform) {
            renderer_->SetPainterTransform(stream.painter, placement);
        } else {
            renderer_->SetPainterFrame(stream.painter, ToUnsigned(ox), ToUnsigned(oy), ToUnsigned(dw),
                                       ToUnsigned(dh), angle);
        }
        // For transforming painters this restores the stream's own width and height; for the
        // others a rotated stream's sizes are swapped here.
        if (rotated) {
            std::swap(vw, vh);
        }
        // Scales window pixels by 2/W and -2/H with a one-unit shift, undoes the placement, then
        // scales by half the video size with y flipped, giving stream coordinates.
        const Matrix4 input = LayoutMatrix()
                                  .Scale(2.0f / W, -2.0f / H, 1.0f)
                                  .Translate(-1.0f, 1.0f, 0.0f)
                                  .Multiply(InvertMatrix(placement))
                                  .Translate(1.0f, -1.0f, 0.0f)
                                  .Scale(vw * 0.5f, -vh * 0.5f, 1.0f)
                                  .Get();
        stream.inputMatrix = input;
        // The exact inverse, so a point mapped in and back returns where it was, up to truncation.
        stream.cursorMatrix = InvertMatrix(input);

        VideoLayout layout;
        layout.windowId = static_cast<int32_t>(windowId_);
        layout.transform = placement;
        // The rectangle handed to the callback is truncated, so 285.4 becomes 285.
        layout.x = Truncate(ox);
        layout.y = Truncate(oy);
        layout.width = Truncate(dw);
        layout.height = Truncate(dh);
        layouts.push_back(layout);
    }
    // All placed streams of this window go out in one call; nothing is sent when no stream could
    // be placed.
    if (layoutCallback_ && !layouts.empty()) {
        layoutCallback_(layouts);
    }
}

}  // namespace QOZ
