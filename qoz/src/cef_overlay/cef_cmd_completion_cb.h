// A page callback held by the application: answering it sends
// "onCmdCompleted" to the page, destroying it sends "onCbUnregistered". The
// application may complete and destroy it on any thread; the fields never
// change after construction and the frame sends from any thread.
#pragma once

#include <cstdint>

#include "platform/browser/cef_frame.h"
#include "values/cmd_completion.h"

namespace QOZ {

class CefCallbackHandler {
  public:
    CefCallbackHandler(KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame, int32_t callbackId);
    virtual ~CefCallbackHandler();
    CefCallbackHandler(const CefCallbackHandler&) = delete;
    CefCallbackHandler& operator=(const CefCallbackHandler&) = delete;

  protected:
    const KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame;
    const int32_t callbackId;
};

class CefCmdCompletionCb final : public CefCallbackHandler, public CmdCompletionCb {
  public:
    using CefCallbackHandler::CefCallbackHandler;
    void OnCompleted(int32_t code) override;
};

}  // namespace QOZ
