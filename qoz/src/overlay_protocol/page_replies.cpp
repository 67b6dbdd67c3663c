/*
 * Builds the CEF process messages that answer a page's callback id, with the error name supplied
 * by KestroErrorToStr.
 */
#include "overlay_protocol/page_replies.h"

#include "errors/kestro_error_codes.h"

namespace QOZ {

using KestroPlatform::CefProcessMessage;
using KestroPlatform::CefRefPtr;

CefRefPtr<CefProcessMessage> BuildCmdCompletedMessage(int32_t callbackId, int32_t code) {
    auto message = CefProcessMessage::Create("onCmdCompleted");
    auto list = message->GetArgumentList();
    list->SetInt(0, callbackId);
    // Success is sent as null, so the page sees no error. Any other code becomes text; for
    // example, an unnamed code such as -5 becomes "Error -5".
    if (code == 0) {
        list->SetNull(1);
    } else {
        list->SetString(1, KestroErrorToStr(code));
    }
    return message;
}

CefRefPtr<CefProcessMessage> BuildCbUnregisteredMessage(int32_t callbackId) {
    auto message = CefProcessMessage::Create("onCbUnregistered");
    message->GetArgumentList()->SetInt(0, callbackId);
    return message;
}

}  // namespace QOZ
