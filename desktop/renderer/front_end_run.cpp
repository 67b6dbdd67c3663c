/*
 * Runs the renderer's front end on the main thread. It builds the platform, the capabilities, the
 * crash handler, the event dispatcher and the window manager, wires the application to them, and
 * runs the window manager's loop until it returns. It then tears everything down in a fixed order.
 * A mutex-guarded weak pointer to the running SDL window manager lets RequestSystemQuit post a
 * quit event into that loop from another thread. Window events reach the application through a
 * handler that holds it weakly.
 */
#include "renderer/front_end_run.h"

#include <mutex>

#include "app/app.h"
#include "crash/crash_handler.h"
#include "linux/event_dispatcher.h"
#include "linux/sdl_window_manager.h"
#include "logger/logger.h"
#include "renderer/app_observer.h"
#include "renderer/desktop_shortcuts.h"
#include "utils/defines.h"
#include "utils/singleton.h"

namespace KestroRenderer {

namespace {

// The window manager of the running front end, for the quit-signal watcher.
std::mutex runningMutex;
// Held weakly so that the quit watcher never extends the window manager's life; it is cleared
// before tear-down and on a failed start-up.
std::weak_ptr<QOZ::SdlWindowManager> runningWindowManager;

void SetRunning(const std::shared_ptr<QOZ::SdlWindowManager>& windowManager) {
    std::lock_guard lock(runningMutex);
    runningWindowManager = windowManager;
}

// Returns the text after the last '/', or the whole path when it has none; "a/b/c.cpp" gives
// "c.cpp".
const char* BaseName(const char* path) {
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '/') {
            name = c + 1;
        }
    }
    return name;
}

EventHandlerFn MakeEventHandler(const std::weak_ptr<QOZ::App>& weakApp) {
    return [weakApp](const KestroEvent& event) {
        if (const auto app = weakApp.lock()) {
            app->Dispatch(event);
            return;
        }
        // A variant left valueless by an exception has no meaningful index, so -1 is logged
        // instead.
        const int64_t index = event.valueless_by_exception() ? -1 : static_cast<int64_t>(event.index());
        KLOG_FATAL("ProcessEvent called after App was destroyed with event {}", index);
        // The invalid-pointer hook is optional; when set, it gets this file's base name and line.
        if (Defines::InvalidPointerHandler) {
            Defines::InvalidPointerHandler(BaseName(__FILE__), __LINE__);
        }
    };
}

}  // namespace

bool RequestSystemQuit() {
    std::shared_ptr<QOZ::SdlWindowManager> windowManager;
    {
        std::lock_guard lock(runningMutex);
        // The lock covers only the copy: posting runs outside the mutex, and the local shared_ptr
        // keeps the window manager alive for the call.
        windowManager = runningWindowManager.lock();
    }
    if (!windowManager) {
        return false;
    }
    // Returns what posting reports, so false also covers a post that is refused.
    return windowManager->PostWindowEvent(MakeKestroEvent(KestroQuitEvent{QOZ::QuitReason::WindowClosed, 0}));
}

int32_t RunFrontEnd(const std::shared_ptr<QOZ::Options>& options, const FrontEndHooks& hooks) {
    std::shared_ptr<QOZ::LinuxPlatform> platform =
        hooks.createPlatform ? hooks.createPlatform() : std::shared_ptr<QOZ::LinuxPlatform>(QOZ::CreatePlatform());
    platform->Init(options);

    std::shared_ptr<QOZ::RendererCapabilities> capabilities =
        QOZ::App::GetRendererCapabilities(platform->GetRendererCapabilities(), *options);

    QOZ::CrashHandler* crashHandler = Singleton<QOZ::CrashHandler>::instance(options->disable_sentry);

    auto dispatcher = std::make_shared<QOZ::EventDispatcher>();

    std::shared_ptr<QOZ::WindowManager> windowManager = platform->CreateWindowManager(dispatcher, capabilities);
    if (!windowManager || !windowManager->Init()) {
        KLOG_ERROR("Fail to create and init window manager");
        return -1;
    }
    // A window manager that is not an SdlWindowManager casts to empty, and RequestSystemQuit then
    // reports false.
    SetRunning(std::dynamic_pointer_cast<QOZ::SdlWindowManager>(windowManager));

    auto factory = std::make_shared<QOZ::LinuxComponentFactory>(platform, windowManager, *crashHandler, hooks.makers);
    auto app = std::make_shared<QOZ::App>(options, platform, windowManager, capabilities, factory);
    // Only the local reference is dropped; the factory lives on only if the application kept it.
    factory.reset();

    // Registered before Init, so the handler is in place for any event dispatched during start-up.
    windowManager->RegisterEventHandler(MakeEventHandler(app));

    auto observer = std::make_shared<AppObserver>(windowManager, std::weak_ptr<QOZ::AppInterface>(app));
    app->AddObserver(observer);

    const int32_t initResult = app->Init();
    if (initResult != 0) {
        // On a failed start-up the quit watcher is detached, and the other objects are just
        // released at scope exit, without the tear-down steps below.
        SetRunning(nullptr);
        return initResult;
    }

    // Shortcuts are registered, and the dispatcher gets its handler, only after a successful Init.
    Register(*app);
    dispatcher->SetHandler(app);

    // Blocks until the main loop ends.
    windowManager->Run();

    // The quit watcher is detached first, then the dispatcher and the event handler are cut from
    // the application before the platform is released.
    SetRunning(nullptr);
    dispatcher->ResetHandler();
    windowManager->UnregisterEventHandler();
    platform->Release();

    // The exit code is read before the observer goes; the explicit resets fix the order of
    // destruction: observer, app, window manager, dispatcher, capabilities, platform.
    const int32_t exitCode = observer->ExitCode();
    observer.reset();
    app.reset();
    windowManager.reset();
    dispatcher.reset();
    capabilities.reset();
    platform.reset();
    return exitCode;
}

}  // namespace KestroRenderer
