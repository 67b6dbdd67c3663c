// Kept apart from the client's other files: the pipeline class shares its
// name with the application's pipeline settings record.
#include "client/client_video_streams.h"

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"
#include "renderer_interface/layout_renderer_adapter.h"
#include "video/video_pipeline.h"

namespace QOZ {

// There is one record per output id. sessionId stays 0 until SetSessionId is called for that
// output.
struct ClientVideoStreams::Record {
    std::uint32_t sessionId = 0;
    std::unique_ptr<VideoPipeline> pipeline;
    // The wrapper handed to the composition manager, for the painter it wraps.
    std::shared_ptr<VideoLayoutPainter> layoutPainter;
};

ClientVideoStreams::ClientVideoStreams(std::shared_ptr<EventLoopAbstract> loop, std::shared_ptr<VideoPlatform> platform,
                                       std::int32_t clientId)
    : m_Loop(std::move(loop)), m_Platform(std::move(platform)), m_ClientId(clientId) {}

ClientVideoStreams::~ClientVideoStreams() = default;

// True only when the output has both a record and a pipeline.
bool ClientVideoStreams::HasPipeline(std::uint8_t outputId) const {
    const auto found = m_Records.find(outputId);
    return found != m_Records.end() && found->second->pipeline;
}

void ClientVideoStreams::CreatePipeline(std::uint8_t outputId) {
    // For a new output id, operator[] inserts an empty pointer, which is filled just below.
    auto& record = m_Records[outputId];
    if (!record) {
        record = std::make_unique<Record>();
    }
    // The earlier pipeline stops decoding before the new one exists.
    record->layoutPainter.reset();
    record->pipeline.reset();
    // Each pipeline gets its own new frame queue. Anyone still holding the queue from
    // GetFrameQueue keeps the old one, which the new pipeline no longer uses.
    record->pipeline = std::make_unique<VideoPipeline>(m_Loop, m_Platform, std::make_shared<VideoFrameQueue>(),
                                                       outputId, m_ClientId);
}

std::shared_ptr<VideoFrameQueue> ClientVideoStreams::GetFrameQueue(std::uint8_t outputId) const {
    const auto found = m_Records.find(outputId);
    if (found == m_Records.end() || !found->second->pipeline) {
        return nullptr;
    }
    return found->second->pipeline->GetFrameQueue();
}

void ClientVideoStreams::SetSessionId(std::uint8_t outputId, std::uint32_t sessionId) {
    // An unknown output is ignored. Only CreatePipeline makes records.
    if (const auto found = m_Records.find(outputId); found != m_Records.end()) {
        found->second->sessionId = sessionId;
    }
}

std::int32_t ClientVideoStreams::Init(std::uint8_t outputId, const VideoPipelineSelection& selection,
                                      const DecodingOptions& format, const std::shared_ptr<VideoRenderer>& renderer) {
    const auto found = m_Records.find(outputId);
    if (found == m_Records.end() || !found->second->pipeline) {
        return POINTER_NULL;
    }
    auto& record = *found->second;
    // The pipeline's result is returned even though the painter wrapper is updated afterwards.
    const std::int32_t result = record.pipeline->Init(selection, format, renderer);
    const auto& painter = record.pipeline->GetPainter();
    if (!painter) {
        record.layoutPainter.reset();
    } else if (!record.layoutPainter || record.layoutPainter->GetPainter() != painter) {
        record.layoutPainter = std::make_shared<VideoLayoutPainter>(painter);
    }
    return result;
}

std::int32_t ClientVideoStreams::Start(std::uint8_t outputId) {
    const auto found = m_Records.find(outputId);
    // An output with no record is not an error here, unlike an output whose record has no
    // pipeline.
    if (found == m_Records.end()) {
        return 0;
    }
    if (!found->second->pipeline) {
        KLOG_ERROR("Video pipeline {} not found", outputId);
        return POINTER_NULL;
    }
    found->second->pipeline->StartDecoding();
    return 0;
}

void ClientVideoStreams::Stop(std::uint8_t outputId) {
    const auto found = m_Records.find(outputId);
    // Outputs without a pipeline are skipped silently.
    if (found != m_Records.end() && found->second->pipeline) {
        found->second->pipeline->StopDecoding();
    }
}

void ClientVideoStreams::StopAll() {
    for (const auto& [outputId, record] : m_Records) {
        if (record->pipeline) {
            record->pipeline->StopDecoding();
        }
    }
}

std::shared_ptr<LayoutPainter> ClientVideoStreams::GetLayoutPainter(std::uint8_t outputId) const {
    const auto found = m_Records.find(outputId);
    // The wrapper is null until Init has produced a painter.
    return found == m_Records.end() ? nullptr : found->second->layoutPainter;
}

}  // namespace QOZ
