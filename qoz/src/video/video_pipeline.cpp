#include "video/video_pipeline.h"

#include "errors/kestro_error_codes.h"
#include "events/kestro_event.h"
#include "logger/logger.h"
#include "video/decoder_interface.h"

namespace QOZ {

namespace {

// The painter's start and stop reach the engine as events.
class PainterInterface : public VideoPainterInterface {
  public:
    explicit PainterInterface(std::shared_ptr<EventLoopAbstract> loop) : m_Loop(std::move(loop)) {}
    void OnPainterStart() override {}
    void OnPainterStop() override {}

  private:
    std::shared_ptr<EventLoopAbstract> m_Loop;
};

}  // namespace

VideoPipeline::VideoPipeline(std::shared_ptr<EventLoopAbstract> loop, std::shared_ptr<VideoPlatform> platform,
                             std::shared_ptr<VideoFrameQueue> queue, std::int32_t outputId, std::int32_t clientId)
    : m_OutputId(outputId),
      m_ClientId(clientId),
      m_Loop(std::move(loop)),
      m_Platform(std::move(platform)),
      m_Queue(std::move(queue)) {}

VideoPipeline::~VideoPipeline() { Release(); }

std::int32_t VideoPipeline::Init(const VideoPipelineSelection& selection, const DecodingOptions& format,
                                 std::shared_ptr<VideoRenderer> renderer) {
    m_Renderer = std::move(renderer);
    auto index = std::make_shared<VideoBuffersIndex>();
    if (m_Platform) {
        m_Painter = m_Platform->CreateVideoPainter(selection.painter, m_Renderer,
                                                   std::make_unique<PainterInterface>(m_Loop), index);
    }
    if (m_Painter) {
        m_Painter->Init();
    }
    auto listener = std::make_shared<DecoderInterface>(m_Loop, m_ClientId, static_cast<std::uint8_t>(m_OutputId));
    m_Decoder = m_Platform ? m_Platform->CreateVideoDecoder(selection.decoder, format, m_Renderer, m_Painter, listener,
                                                            index)
                           : nullptr;
    // The previous engine is gone before the new one exists.
    m_Engine.reset();
    if (!m_Painter || !m_Decoder) {
        KLOG_ERROR("Output {} : the platform cannot make painter {} and decoder {}", m_OutputId,
                   static_cast<int>(selection.painter), static_cast<int>(selection.decoder));
        listener->OnInitFailed();
        return VIDEO_DECODER_INIT_FAILED;
    }
    m_Engine = std::make_unique<VideoDecodingEngine>(m_Queue, m_Decoder, listener);
    const std::int32_t rc = m_Engine->InitDecoder();
    return rc < 0 ? rc : 0;
}

std::int32_t VideoPipeline::Release() {
    m_Engine.reset();
    m_Decoder.reset();
    m_Painter.reset();
    m_Renderer.reset();
    return 0;
}

void VideoPipeline::PrintStats() {
    if (m_Engine) {
        m_Engine->PrintStats();
    }
}

std::int32_t VideoPipeline::GetMetrics(VideoPipelineMetrics* out) {
    if (!m_Decoder || !m_Renderer || out == nullptr) {
        return -1;
    }
    std::int32_t rc = m_Decoder->GetStats(&out->decoded);
    if (rc < 0) {
        KLOG_ERROR("Output {} : Unable to get Video decoder metrics: {}({})", m_OutputId, KestroErrorToStr(rc), rc);
        return -1;
    }
    rc = m_Renderer->GetStats(&out->presented);
    if (rc < 0) {
        KLOG_ERROR("Output {}: Unable to get Video renderer metrics: {}({})", m_OutputId, KestroErrorToStr(rc), rc);
        return -1;
    }
    return 0;
}

void VideoPipeline::StartDecoding() {
    if (m_Engine) {
        m_Engine->start();
    }
}

void VideoPipeline::StopDecoding() {
    if (m_Engine) {
        m_Engine->stop();
    }
}

}  // namespace QOZ
