// One output's video path in the engine: the frame queue the output's video
// channel fills, the painter, the decoder and the decoding engine between
// them. Init, Release, the start and stop calls and GetMetrics run on the
// client's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "events/event_loop_abstract.h"
#include "video/src/decoding_options.h"
#include "video/src/video_channel.h"
#include "video/src/video_decoding_engine.h"
#include "video/pipeline_kinds.h"
#include "video/video_platform.h"

namespace QOZ {

// What a pipeline reports of its pictures.
struct VideoPipelineMetrics {
    std::uint64_t decoded = 0;    // the decoder's decoded pictures
    std::uint64_t presented = 0;  // the renderer's presented pictures
};

class VideoPipeline {
  public:
    VideoPipeline(std::shared_ptr<EventLoopAbstract> loop, std::shared_ptr<VideoPlatform> platform,
                  std::shared_ptr<VideoFrameQueue> queue, std::int32_t outputId, std::int32_t clientId);
    virtual ~VideoPipeline();

    // Builds painter, decoder and decoding engine (replacing earlier ones) and
    // initialises the decoder. 0, the decoder's negative result, or -998
    // when the platform cannot make the painter or the decoder.
    virtual std::int32_t Init(const VideoPipelineSelection& selection, const DecodingOptions& format,
                              std::shared_ptr<VideoRenderer> renderer);
    virtual std::int32_t Release();
    virtual void PrintStats();
    virtual std::int32_t GetMetrics(VideoPipelineMetrics* out);
    std::shared_ptr<VideoPainter>& GetPainter() { return m_Painter; }
    std::shared_ptr<VideoFrameQueue>& GetFrameQueue() { return m_Queue; }
    virtual void StartDecoding();
    virtual void StopDecoding();

  private:
    std::int32_t m_OutputId;
    std::int32_t m_ClientId;
    std::shared_ptr<EventLoopAbstract> m_Loop;
    std::shared_ptr<VideoPlatform> m_Platform;
    std::shared_ptr<VideoFrameQueue> m_Queue;
    std::shared_ptr<VideoPainter> m_Painter;
    std::shared_ptr<VideoDecoder> m_Decoder;
    std::shared_ptr<VideoRenderer> m_Renderer;
    std::unique_ptr<VideoDecodingEngine> m_Engine;
};

}  // namespace QOZ
