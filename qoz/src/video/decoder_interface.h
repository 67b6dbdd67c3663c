// The engine's listener of one output's decoder: every callback becomes an
// engine event of the Video group, stamped with the client and output ids.
// Decoding thread; it only posts.
#pragma once

#include <cstdint>
#include <memory>

#include "events/event_loop_abstract.h"
#include "video/src/video_decoder_interface.h"

namespace QOZ {

class DecoderInterface : public VideoDecoderInterface {
  public:
    DecoderInterface(std::shared_ptr<EventLoopAbstract> loop, std::int32_t clientId, std::uint8_t outputId);

    void ReportMetrics(std::uint64_t averageMs, std::int64_t framesPerSecond) override;
    void OnFirstFrameDecoded() override;
    void OnCodecNotSupported(std::int32_t codec) override;
    void OnResolutionNotSupported(std::uint64_t width, std::uint64_t height) override;
    void OnRequireIFrame() override;
    void OnFatalError() override;
    void OnInitFailed() override;
    void OnExtensionsReceived(std::uint64_t timestamp,
                              const std::vector<std::shared_ptr<VideoHeaderExtension>>& extensions) override;

  private:
    std::shared_ptr<EventLoopAbstract> m_Loop;
    std::int32_t m_ClientId;
    std::uint8_t m_OutputId;
};

}  // namespace QOZ
