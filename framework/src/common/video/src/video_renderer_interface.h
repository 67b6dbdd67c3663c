#pragma once

#include "video/src/video_frame_metrics_processor.h"

// What a window's renderer tells the engine: presented-frame metrics (through
// the base) and its failures. The rendering engine calls the two failure
// notifications; the renderer and painters feed the metrics.
class VideoRendererInterface : public VideoFrameMetricsProcessor {
  public:
    ~VideoRendererInterface() override = default;
    virtual void OnRendererRequireRecreate() = 0;
    virtual void OnRendererFatalError() = 0;
};
