#pragma once

#include <cstdint>

// The parts a video pipeline is assembled from, as the platform names them
// in its list of supported pipelines and its factories.
enum class VideoRendererKind : std::int32_t {
    Undefined = 0,
    AvFoundation = 2,
};

enum class VideoDecoderKind : std::int32_t {
    Undefined = 0,
    VideoToolbox = 6,
    FFmpeg = 8,
};

enum class VideoPainterKind : std::int32_t {
    Undefined = 0,
    Metal = 4,
    MetalFFmpeg = 5,
    MetalFFmpegNv = 6,
    AvFoundation = 7,
};

// One pipeline the platform can build.
struct VideoPipelineSelection {
    VideoRendererKind renderer = VideoRendererKind::Undefined;
    VideoDecoderKind decoder = VideoDecoderKind::Undefined;
    VideoPainterKind painter = VideoPainterKind::Undefined;
};
