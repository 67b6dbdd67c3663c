// The "globalState" page event: the whole snapshot the page shows, 25
// positions. The VM and USB tokens are revealed into the message only (the
// page's USB connection needs one); nothing here logs. Pure: any thread.
#pragma once

#include "app_interface/global_state.h"
#include "platform/browser/cef_values.h"

namespace QOZ {

KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage> BuildGlobalStateMessage(const GlobalState& state);

}  // namespace QOZ
