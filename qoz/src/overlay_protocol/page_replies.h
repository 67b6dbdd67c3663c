// The two messages that answer a page's command callback. Pure: any thread.
#pragma once

#include <cstdint>

#include "platform/browser/cef_values.h"

namespace QOZ {

// "onCmdCompleted": [id, null] for 0, else [id, the error's name].
KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage> BuildCmdCompletedMessage(int32_t callbackId,
                                                                                      int32_t code);
// "onCbUnregistered": [id].
KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage> BuildCbUnregisteredMessage(int32_t callbackId);

}  // namespace QOZ
