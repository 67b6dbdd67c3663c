#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "video/src/video_frame_metrics_processor.h"
#include "video/src/video_header_extension.h"

// What the decoding engine and the decoder tell the pipeline's owner. The
// engine side turns each call into an event. Decoding thread.
class VideoDecoderInterface : public VideoFrameMetricsProcessor {
  public:
    ~VideoDecoderInterface() override = default;

    virtual void OnFirstFrameDecoded() = 0;
    virtual void OnCodecNotSupported(std::int32_t codec) = 0;
    virtual void OnResolutionNotSupported(std::uint64_t width, std::uint64_t height) = 0;
    virtual void OnRequireIFrame() = 0;
    virtual void OnFatalError() = 0;
    virtual void OnInitFailed() = 0;
    virtual void OnExtensionsReceived(std::uint64_t timestamp,
                                      const std::vector<std::shared_ptr<VideoHeaderExtension>>& extensions) = 0;
};
