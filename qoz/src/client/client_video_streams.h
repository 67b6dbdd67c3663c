// The session client's per-output video stream table: for each output that
// was granted a video session, the streamer's session id, the output's video
// pipeline (frame queue, painter, decoder) and whether its first picture was
// shown. The pipeline is made when the output's video is first granted and
// kept across re-registrations: a new video manager fills the same queue.
//
// Threads: every operation runs on the client's thread (the main thread);
// the pipelines decode on their own threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "edid/composition_manager.h"
#include "events/event_loop_abstract.h"
#include "video/pipeline_kinds.h"
#include "video/src/decoding_options.h"
#include "video/src/video_channel.h"
#include "video/src/video_renderer.h"

namespace QOZ {

class VideoPlatform;

class ClientVideoStreams {
  public:
    // `platform` may be empty: the pipelines then cannot be initialised
    // (no painter, no decoder) but their queues still exist.
    ClientVideoStreams(std::shared_ptr<EventLoopAbstract> loop, std::shared_ptr<VideoPlatform> platform,
                       std::int32_t clientId);
    ~ClientVideoStreams();
    ClientVideoStreams(const ClientVideoStreams&) = delete;
    ClientVideoStreams& operator=(const ClientVideoStreams&) = delete;

    bool HasPipeline(std::uint8_t outputId) const;
    // Makes the output's record when missing and a new pipeline with a new
    // frame queue, replacing (and releasing) an earlier one.
    void CreatePipeline(std::uint8_t outputId);
    // The queue the output's video manager fills; null without pipeline.
    std::shared_ptr<VideoFrameQueue> GetFrameQueue(std::uint8_t outputId) const;
    void SetSessionId(std::uint8_t outputId, std::uint32_t sessionId);

    // Builds painter and decoder for `renderer`; the pipeline's result, or
    // -1928 when the output has no pipeline.
    std::int32_t Init(std::uint8_t outputId, const VideoPipelineSelection& selection, const DecodingOptions& format,
                      const std::shared_ptr<VideoRenderer>& renderer);
    // 0 when the output has no record, -1928 when the record has no
    // pipeline, else the decoding starts (a pipeline not yet initialised
    // starts nothing) and 0.
    std::int32_t Start(std::uint8_t outputId);
    // Stops the output's decoding and clears its rendering flag.
    void Stop(std::uint8_t outputId);
    void StopAll();

    // The output's painter as a composition manager places it; the same
    // object as long as the painter is the same. Null without painter.
    std::shared_ptr<LayoutPainter> GetLayoutPainter(std::uint8_t outputId) const;

  private:
    struct Record;

    std::shared_ptr<EventLoopAbstract> m_Loop;
    std::shared_ptr<VideoPlatform> m_Platform;
    std::int32_t m_ClientId;
    std::map<std::uint8_t, std::unique_ptr<Record>> m_Records;
};

}  // namespace QOZ
