// Engine events whose handlers are not carried out yet: each kind is logged once, and
// a completion it carries is answered with NOT_IMPLEMENTED so that no caller
// waits. Handlers move out of this file as their areas are built.
#include "app/app.h"

#include <atomic>
#include <typeinfo>

#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

template <typename T>
void NotCarriedOut(const T& event) {
    // Some of these arrive with every frame: one line per kind is enough.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        KLOG_WARN("event {} not carried out yet", typeid(T).name());
    }
    if constexpr (requires { event.completion.Complete(0); }) {
        event.completion.Complete(NOT_IMPLEMENTED);
    }
}

}  // namespace

void App::HandleEvent(const KestroAudioDevicesListRecordingDevicesEvent& event) {
    NotCarriedOut(event);
}

void App::HandleEvent(const KestroVideoDecoderExtensionsReceivedEvent& event) {
    NotCarriedOut(event);
}

}  // namespace QOZ
