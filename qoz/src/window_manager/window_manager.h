// The front end's window manager as the renderer run drives it: the engine's
// MultiControlInterface plus its own life cycle (Init, Run, Stop), and the
// receiver of the events that the front end's windows raise themselves.
#pragma once

#include "events/kestro_event.h"
#include "window_manager/multi_control_interface.h"

namespace QOZ {

class WindowManager : public MultiControlInterface {
  public:
    // Receives the front end's own events (window, keyboard, mouse, drops,
    // screens, clipboard, quit) on the main thread.
    class Interface {
      public:
        virtual ~Interface() = default;
        virtual void PostEvent(const KestroEvent& event) = 0;
    };

    ~WindowManager() override = default;

    // Main thread. False when the window system cannot be used.
    virtual bool Init() = 0;
    // Main thread. Runs the main loop until Stop.
    virtual void Run() = 0;
    // Main thread. Ends Run promptly, even when no input arrives.
    virtual void Stop() = 0;
};

}  // namespace QOZ
