/*
 * Sends the page its callback messages through the frame to the renderer process. The handler's
 * destructor sends the unregistered message for its id, and a completion sends the completed
 * message with its code. Nothing is sent when the frame is null.
 */
#include "cef_overlay/cef_cmd_completion_cb.h"

#include "overlay_protocol/page_replies.h"

namespace QOZ {

CefCallbackHandler::CefCallbackHandler(KestroPlatform::CefRefPtr<KestroPlatform::CefFrame> frame,
                                       int32_t callbackId)
    : frame(std::move(frame)), callbackId(callbackId) {}

CefCallbackHandler::~CefCallbackHandler() {
    if (frame) {
        frame->SendProcessMessage(KestroPlatform::PID_RENDERER, BuildCbUnregisteredMessage(callbackId));
    }
}

void CefCmdCompletionCb::OnCompleted(int32_t code) {
    if (frame) {
        frame->SendProcessMessage(KestroPlatform::PID_RENDERER, BuildCmdCompletedMessage(callbackId, code));
    }
}

}  // namespace QOZ
