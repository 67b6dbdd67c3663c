// The video pipelines the platform can build, as the application's pipeline
// selection asks for them. The video issue implements it; tests use a fake.
// Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "ctrlchanv2/video_codec_enum.h"
#include "values/video_chroma.h"
#include "video/pipeline_kinds.h"

namespace QOZ {

// A renderer, decoder and painter the platform can put together.
struct PipelineComponents {
    RendererType renderer = RendererType::Default;
    DecoderType decoder = DecoderType::Default;
    PainterType painter = PainterType::Default;
};

class PipelineCatalogPort {
  public:
    // Negative when the component cannot handle that codec, chroma and mode.
    using ComponentTest = std::function<int32_t(VideoCodecEnum, VideoChroma, DecodingMode)>;

    virtual ~PipelineCatalogPort() = default;
    // In the platform's order of preference.
    virtual std::vector<PipelineComponents> GetAvailablePipelines() = 0;
    virtual std::map<DecoderType, ComponentTest> GetDecoderTests() = 0;
    virtual std::map<PainterType, ComponentTest> GetPainterTests() = 0;
};

}  // namespace QOZ
