// The platform's video factories, as the video pipeline asks for them. The
// application's platform object implements them; a kind a platform cannot
// make gives an empty pointer.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "video/src/decoding_options.h"
#include "video/src/ffmpeg/ffmpeg_video_file_reader.h"
#include "video/src/soft_video_buffer.h"
#include "video/src/video_buffers_index.h"
#include "video/src/video_decoder.h"
#include "video/src/video_painter.h"
#include "video/src/video_painter_interface.h"
#include "video/pipeline_kinds.h"
#include "video/src/video_renderer.h"

namespace QOZ {

class VideoPlatform {
  public:
    // Completes a DecodingOptions request or refuses it (negative).
    using CapabilityCheck = std::function<int(DecodingOptions*)>;

    virtual ~VideoPlatform() = default;

    virtual std::map<DecoderType, CapabilityCheck> GetDecoderChecks() const { return {}; }
    virtual std::map<PainterType, CapabilityCheck> GetPainterChecks() const { return {}; }
    virtual std::unique_ptr<VideoFileReader> CreateVideoFileReader(std::shared_ptr<void> owner,
                                                                   std::shared_ptr<VideoStreamInterface> stream) {
        (void)owner;
        (void)stream;
        return nullptr;
    }

    virtual std::shared_ptr<VideoPainter> CreateVideoPainter(PainterType kind,
                                                             const std::shared_ptr<VideoRenderer>& renderer,
                                                             std::unique_ptr<VideoPainterInterface> painterInterface,
                                                             const std::shared_ptr<VideoBuffersIndex>& index) {
        (void)kind;
        (void)renderer;
        (void)painterInterface;
        (void)index;
        return nullptr;
    }
    virtual std::shared_ptr<VideoDecoder> CreateVideoDecoder(DecoderType kind, const DecodingOptions& options,
                                                             const std::shared_ptr<VideoRenderer>& renderer,
                                                             const std::shared_ptr<VideoPainter>& painter,
                                                             const std::shared_ptr<VideoDecoderInterface>& listener,
                                                             const std::shared_ptr<VideoBuffersIndex>& index) {
        (void)kind;
        (void)options;
        (void)renderer;
        (void)painter;
        (void)listener;
        (void)index;
        return nullptr;
    }
};

}  // namespace QOZ
