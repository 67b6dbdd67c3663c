/*
 * Builds the Linux window manager on SDL. A private base owns the SDL main loop and window system,
 * so both exist before the SdlWindowManager base that references them. The constructor wires
 * keyboard, mouse and drop capture to post engine events through PostWindowEvent. Init then checks
 * that SDL started on a visible video driver and installs OnNativeEvent as the loop's native
 * handler before the base Init runs. Each native event goes first to the window system. It then
 * either triggers the render-reset handlers or is routed to keyboard, drop or quit handling, and
 * everything else is offered to the mouse capture.
 */
#include "linux/linux_window_manager.h"

#include <SDL2/SDL.h>

#include <string>

#include "logger/logger.h"
#include "platform/gpu/sdl_gpu_renderer.h"

namespace QOZ {

namespace LinuxWindowManagerDetail {

SdlLayers::SdlLayers()
    : mainLoop(std::make_unique<KestroPlatform::SdlMainLoop>()),
      windowSystem(std::make_unique<KestroPlatform::SdlWindowSystem>(*mainLoop)) {}

SdlLayers::~SdlLayers() {
    // The window system was built with a reference to the main loop, so it is released first.
    windowSystem.reset();
    mainLoop.reset();
}

}  // namespace LinuxWindowManagerDetail

namespace {

// Reads SDL's modifier state at call time, so the result reflects the lock keys when the hook
// runs, not when any particular event arrived.
MultiControlInterface::LockKeys SdlLockKeys() {
    const SDL_Keymod mods = SDL_GetModState();
    MultiControlInterface::LockKeys keys;
    keys.caps = (mods & KMOD_CAPS) != 0;
    keys.num = (mods & KMOD_NUM) != 0;
    keys.scroll = (mods & KMOD_SCROLL) != 0;
    return keys;
}

}  // namespace

// For example, driver "dummy" with SDL_VIDEODRIVER unset gives false. The same driver with
// SDL_VIDEODRIVER set to "dummy" gives true, and "x11" gives true either way.
bool IsVisibleDriver(const char* driver, const char* requested) {
    if (driver == nullptr) {
        return false;
    }
    const std::string name = driver;
    if (name != "offscreen" && name != "dummy") {
        return true;
    }
    // SDL falls back to a driver that draws nowhere when no display answers:
    // a session nobody can see is only wanted when asked for by name.
    return requested != nullptr && name == requested;
}

// Base classes are built in declaration order, so mainLoop and windowSystem already exist when
// their references are handed to SdlWindowManager.
LinuxWindowManager::LinuxWindowManager(std::shared_ptr<WindowManager::Interface> receiver)
    : SdlWindowManager(std::move(receiver), *mainLoop, *windowSystem,
                       SdlWindowManager::Hooks{SdlLockKeys, [this] {
                                                   // This hook may run before keyboard is created in
                                                   // the body below, so it checks for null. Turning
                                                   // flushing on and straight back off is its whole
                                                   // effect.
                                                   if (keyboard) {
                                                       keyboard->SetFlushingKeyboard(true);
                                                       keyboard->SetFlushingKeyboard(false);
                                                   }
                                               },
                                               {}}) {
    // Delayed keyboard tasks are queued on the main loop. The keyboard counts as focused whenever
    // SDL reports any window holding keyboard focus.
    keyboard = std::make_unique<KeyboardCapture>(KeyboardCapture::Hooks{
        [this](const KestroEvent& event) { PostWindowEvent(event); },
        [this](std::function<void()> task, uint32_t delayMs) { mainLoop->PostFrontEndEvent(std::move(task), delayMs); },
        [] { return SDL_GetKeyboardFocus() != nullptr; },
        {}});
    // Shift is read from SDL's modifier state when the wheel event is handled, not from the event
    // itself.
    mouse = std::make_unique<MouseCapture>(MouseCapture::Hooks{
        [this](const KestroEvent& event) { PostWindowEvent(event); },
        [this](uint32_t layerId) { return WindowIdOfLayer(layerId); },
        [] { return (SDL_GetModState() & KMOD_SHIFT) != 0; }});
    drops = std::make_unique<DropCollector>([this](const KestroEvent& event) { PostWindowEvent(event); });
}

// The handler captures this. Clearing it keeps the loop, which lives in the base destroyed last,
// from calling back into a manager already torn down.
LinuxWindowManager::~LinuxWindowManager() { mainLoop->SetNativeEventHandler(nullptr); }

bool LinuxWindowManager::Init() {
    // Both layers must have started; SDL_GetError then gives the reason for the failure.
    if (!mainLoop->IsValid() || !windowSystem->IsValid()) {
        KLOG_ERROR("SDL could not start: {}", SDL_GetError());
        return false;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    KLOG_INFO("Video driver {}", driver != nullptr ? driver : "none");
    // SDL_getenv returns null when the variable is unset, which IsVisibleDriver treats as no
    // driver asked for.
    if (!IsVisibleDriver(driver, SDL_getenv("SDL_VIDEODRIVER"))) {
        KLOG_ERROR("No display to show the session on (set DISPLAY or WAYLAND_DISPLAY)");
        return false;
    }
    // A streaming session is watched, not typed into all the time.
    SDL_DisableScreenSaver();
    keyboard->UpdateKeymapLayoutFromSdl();
    // Installed only after every check has passed, so a failed Init leaves the loop without a
    // handler into this object.
    mainLoop->SetNativeEventHandler([this](const SDL_Event& event) { OnNativeEvent(event); });
    return SdlWindowManager::Init();
}

void LinuxWindowManager::AddRenderResetHandler(RenderResetHandler handler) {
    if (handler) {
        renderResetHandlers.push_back(std::move(handler));
    }
}

void LinuxWindowManager::OnRenderDeviceReset() {
    KLOG_WARN("Render devices were reset: the renderers are made again");
    // Each handler is called once per reset. For example, with three handlers where the second
    // answers false, the first and third stay registered for the next reset.
    std::erase_if(renderResetHandlers, [](const RenderResetHandler& handler) { return !handler(); });
}

void LinuxWindowManager::OnNativeEvent(const SDL_Event& event) {
    // The window system sees every event first, including the ones consumed below.
    windowSystem->HandleNativeEvent(event);
    if (KestroPlatform::IsRenderResetEvent(event)) {
        OnRenderDeviceReset();
        return;
    }
    switch (event.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            // Key events go to the keyboard only and never reach the mouse capture.
            keyboard->HandleSdlKey(event.key);
            return;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                // A long Command press cannot go on in another program.
                keyboard->SetCommandLongPressed(false);
            }
            // Falls through to the mouse capture so that enter and leave events are still posted.
            break;
        case SDL_KEYMAPCHANGED:
            keyboard->UpdateKeymapLayoutFromSdl();
            return;
        case SDL_DROPBEGIN:
            drops->Begin(WindowIdOfLayer(event.drop.windowID));
            return;
        case SDL_DROPFILE:
        case SDL_DROPTEXT:
            // The text is ours to free; only files are sent to the far side.
            if (event.drop.file != nullptr) {
                if (event.type == SDL_DROPFILE) {
                    drops->File(WindowIdOfLayer(event.drop.windowID), event.drop.file);
                }
                // SDL allocates the string for both file and text drops, so it is freed here in
                // either case.
                SDL_free(event.drop.file);
            }
            return;
        case SDL_DROPCOMPLETE: {
            int x = 0;
            int y = 0;
            // The position is read when the drop completes and is relative to the window SDL
            // reports as having mouse focus.
            SDL_GetMouseState(&x, &y);
            drops->Complete(WindowIdOfLayer(event.drop.windowID), x, y);
            return;
        }
        case SDL_QUIT:
            // The desktop asks the whole program to end: the engine runs its
            // own shutdown, as for the last window closed.
            PostWindowEvent(MakeKestroEvent(KestroQuitEvent{QuitReason::WindowClosed, 0}));
            return;
        default:
            break;
    }
    // The relative flag is refreshed from the window system before every event, so a mode change
    // takes effect on the next event.
    mouse->SetRelative(windowSystem->IsRelativePointer());
    mouse->Handle(event);
}

}  // namespace QOZ
