// The App's single event handler: each engine event reaches the overload of
// its structure, or is logged as not handled.
#include <cstddef>
#include <typeinfo>
#include <type_traits>
#include <variant>

#include "app/app.h"
#include "logger/logger.h"
#include "utils/defines.h"

namespace QOZ {

namespace {

template <typename T>
concept HasOwnHandler = requires(App& app, const T& event) { app.HandleEvent(event); };

template <typename Group>
struct UnhandledInGroup;
template <typename... Ts>
struct UnhandledInGroup<std::variant<Ts...>> {
    static constexpr std::size_t value = ((HasOwnHandler<Ts> ? 0 : 1) + ...);
};
template <typename Event>
struct UnhandledCount;
template <typename... Groups>
struct UnhandledCount<std::variant<Groups...>> {
    static constexpr std::size_t value = (UnhandledInGroup<Groups>::value + ...);
};

// Events that belong to other programs (the benchmark, the status service,
// the file reader) or are only wake-ups: the App has nothing to do with them.
// The control channel's request-failed event is the session client's to act on.
static_assert(UnhandledCount<KestroEvent>::value == 25);
static_assert(!HasOwnHandler<KestroBenchBenchOverEvent> && !HasOwnHandler<KestroBenchStartNextBenchEvent> &&
              !HasOwnHandler<KestroCefUpdateEvent> && !HasOwnHandler<KestroStatusBypassEvent> &&
              !HasOwnHandler<KestroStatusEnvironmentEvent> &&
              !HasOwnHandler<KestroStatusGetCurrentEnvironmentNameEvent> &&
              !HasOwnHandler<KestroStatusGetVersionEvent> && !HasOwnHandler<KestroStatusInstallStatusEvent> &&
              !HasOwnHandler<KestroStatusIsStreamerReachableEvent> &&
              !HasOwnHandler<KestroStatusIsUpToDateEvent> &&
              !HasOwnHandler<KestroStatusRequestIsStreamerReachableEvent> &&
              !HasOwnHandler<KestroStatusRequestIsUpToDateEvent> &&
              !HasOwnHandler<KestroStatusRequestSetDegradedModeEvent> &&
              !HasOwnHandler<KestroStatusRequestSetEnvironmentEvent> &&
              !HasOwnHandler<KestroStatusRequestSubscribeInstallStatusesEvent> &&
              !HasOwnHandler<KestroStatusSubscribeInstallStatusEvent> &&
              !HasOwnHandler<KestroVideoFileReaderEofEvent> && !HasOwnHandler<KestroVideoPainterStartEvent> &&
              !HasOwnHandler<KestroVideoPainterStopEvent> && !HasOwnHandler<KestroVmProxyHelloEvent> &&
              !HasOwnHandler<KestroVmproxyDriveAccountConfiguredEvent> &&
              !HasOwnHandler<KestroVmproxyIsVmReachableEvent> && !HasOwnHandler<KestroVmproxyListClientsEvent> &&
              !HasOwnHandler<KestroWindowWakeupEvent>);

// The handler outlived the App: one log line and the process-wide hook.
void ReportInvalidApp(int line) {
    ReportInvalidPointer("App", line);
}

}  // namespace

void App::Dispatch(const KestroEvent& event) {
    VisitKestroEvent(
        [this](const auto& inner) {
            using T = std::decay_t<decltype(inner)>;
            if constexpr (HasOwnHandler<T>) {
                HandleEvent(inner);
            } else {
                HandleUnhandledEvent(inner);
            }
        },
        event);
}

void App::RegisterEventHandler() {
    std::weak_ptr<App> weakApp;
    try {
        weakApp = weak_from_this();
        if (weakApp.expired()) {
            throw std::bad_weak_ptr();
        }
    } catch (const std::exception& e) {
        KLOG_FATAL("Failed to convert to weak_ptr {}", e.what());
    }
    windowManager->RegisterEventHandler([weakApp](const KestroEvent& event) {
        const auto app = weakApp.lock();
        if (!app) {
            ReportInvalidApp(__LINE__);
            return;
        }
        app->Dispatch(event);
    });
}

void App::UnregisterEventHandler() {
    windowManager->UnregisterEventHandler();
}

}  // namespace QOZ
