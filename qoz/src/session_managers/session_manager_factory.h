// The real media managers of a session: what the session client asks for
// each granted stream. One operation per kind; a kind whose manager is not
// built yet answers null, and the client then leaves that stream without a
// manager. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/manager_factory.h"
#include "client/media_controls.h"
#include "video/video_chan_manager.h"

namespace QOZ {

// The video manager as the session client reaches it: key-frame requests
// go through the control interface.
class SessionVideoManager : public VideoChanManager, public VideoStreamControl {
  public:
    using VideoChanManager::VideoChanManager;
    std::int32_t RequestIFrame() override { return VideoChanManager::RequestIFrame(); }
    std::int32_t GetNetworkMetrics(::VideoNetworkMetrics& out) override {
        return VideoChanManager::GetNetworkMetrics(&out);
    }
};

class SessionManagerFactory : public ClientManagerFactory {
  public:
    // The queue an output's decoded frames are taken from (the output's
    // video pipeline owns it). Null: the video manager is not made.
    using FrameQueueSource =
        std::function<std::shared_ptr<VideoFrameQueue>(std::int32_t clientId, std::uint8_t outputId)>;

    // Empty `frames`: each video manager gets a queue of its own.
    explicit SessionManagerFactory(FrameQueueSource frames = {});
    // Stops the input engine, once every manager made on it has stopped.
    ~SessionManagerFactory() override;

    std::shared_ptr<ChannelManager> MakeVideo(const ManagerRequest& request) override;
    std::shared_ptr<ChannelManager> MakeAudioOut(const ManagerRequest& request) override;
    std::shared_ptr<ChannelManager> MakeAudioIn(const ManagerRequest& request) override;
    std::shared_ptr<ChannelManager> MakeInput(const ManagerRequest& request) override;
    std::shared_ptr<ChannelManager> MakeCursor(const ManagerRequest& request) override;
    std::shared_ptr<ChannelManager> MakeClipboard(const ManagerRequest& request) override;
    std::shared_ptr<ChannelManager> MakeGamepad(const ManagerRequest& request) override;
    std::shared_ptr<ChannelManager> MakeFileTransfer(const ManagerRequest& request) override;

    // The granted port plus the session's offset; none when the sum leaves
    // the 16-bit range (it would otherwise reach another port).
    static std::optional<std::uint16_t> SessionPort(std::uint32_t grantedPort, std::uint16_t offset);

  private:
    // The engine the input, cursor and clipboard managers share; started
    // with the first of them.
    std::shared_ptr<BaseEngine> InputEngine();

    FrameQueueSource m_Frames;
    std::shared_ptr<BaseEngine> m_InputEngine;
};

}  // namespace QOZ
