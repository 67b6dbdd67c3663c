// The page's frame as the viewer sees it: what messages for the page are
// sent through. `ChannelFrame` sends over the helper link; it holds the link
// weakly, so a message sent after the overlay closed the link is dropped.
// Any thread.
#pragma once

#include <memory>

#include "platform/browser/cef_values.h"
#include "platform/browser/ipc_channel.h"

namespace KestroPlatform {

class CefFrame {
  public:
    virtual ~CefFrame() = default;
    // False when the message could not be handed on.
    virtual bool SendProcessMessage(CefProcessId target, const CefRefPtr<CefProcessMessage>& message) = 0;
};

class ChannelFrame final : public CefFrame {
  public:
    explicit ChannelFrame(std::weak_ptr<BrowserIpcChannel> channel) : channel(std::move(channel)) {}

    bool SendProcessMessage(CefProcessId target, const CefRefPtr<CefProcessMessage>& message) override {
        if (target != PID_RENDERER || !message) {
            return false;
        }
        const auto link = channel.lock();
        return link && link->Send(*message);
    }

  private:
    std::weak_ptr<BrowserIpcChannel> channel;
};

}  // namespace KestroPlatform
