// The components and decoding modes a video pipeline is built from, as the
// command line names them and the pipeline selection compares them. Plain
// values: any thread.
#pragma once

#include <cstdint>

enum class RendererType : int32_t {
    Undefined = 0,
    Default = 1,
    AvFoundation = 2,
    OpenGL = 3,
    VaX11 = 4,
    Drm = 5,
    D3D11 = 6,
    MediaCodec = 7,
};

enum class DecoderType : int32_t {
    Undefined = 0,
    Default = 1,
    MediaCodec = 2,
    MediaCodecUntunneled = 3,
    Mpp = 4,
    VaApi = 5,
    AvFoundation = 6,
    Dxva2 = 7,
    FFmpeg = 8,
};

enum class PainterType : int32_t {
    Undefined = 0,
    Default = 1,
    DirectX = 2,
    DXVA2 = 3,
    Metal = 4,
    MetalSoft = 5,
    MetalFFmpeg = 6,
    AvFoundation = 7,
    MediaCodec = 8,
    OpenGL = 9,
    OpenGLES = 10,
    GLX = 11,
    VaX11 = 12,
    VaEGL = 13,
    Drm = 14,
    AvDrmEGL = 15,
};

// How a decoder decodes: in software or through one of FFmpeg's hardware
// device kinds.
enum class DecodingMode : int32_t {
    Undefined = 0,
    Default = 1,
    Software = 2,
    CUDA = 3,
    DXVA2 = 4,
    AvFoundation = 5,
    MediaCodec = 6,
    Vaapi = 7,
    Mpp = 8,
    VDPAU = 9,
    Raspi = 10,
};

// One pipeline a platform can build, as the application selects it.
struct VideoPipelineSelection {
    RendererType renderer = RendererType::Undefined;
    DecoderType decoder = DecoderType::Undefined;
    PainterType painter = PainterType::Undefined;
};
