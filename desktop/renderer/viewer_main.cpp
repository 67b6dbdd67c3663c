#include "renderer/viewer_main.h"

#include <dlfcn.h>
#include <uv.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "linux/quit_signals.h"
#include "renderer/bench_entry.h"
#include "renderer/front_end_run.h"

// SDL's X11 video start-up opens the session bus; libdbus keeps one buffer
// for the life of the process, which a leak-checking build would report at
// every exit. Only read by the leak checker.
// The window's OpenGL drivers (Mesa) keep a few allocations of their own
// for the process as well.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:swrast_dri.so\nleak:libGLX_mesa.so\nleak:libEGL_mesa.so\nleak:libglapi.so\n";
}

namespace {

// SDL loads the OpenGL libraries when a window is made and unloads them
// (Mesa its driver) when the window goes: what they keep then lies in
// unmapped code, which the leak checker can neither follow nor name. A
// leak-checking build keeps Mesa's EGL library and its software driver (the
// one of the test displays) loaded to the end; a library this machine does
// not have is simply not kept.
void KeepGlDriversForLeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
    for (const char* name : {"libEGL_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
        dlopen(name, RTLD_NOW | RTLD_NODELETE);
    }
#endif
}

}  // namespace

namespace KestroRenderer {

int ViewerMain(int argc, char** argv, const RunHooks& hooks) {
    // A streamer or peer that resets a connection while we write to it would
    // otherwise end the viewer with SIGPIPE; the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    KeepGlDriversForLeakCheck();
    // libuv keeps its own copy for the process title; the copy is not used.
    uv_setup_args(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bench") == 0) {
            for (int j = i; j + 1 < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            argv[argc] = nullptr;
            return RunBench(argc, argv);
        }
    }
    // Before any other thread exists, so that every thread inherits the
    // blocked quit signals and only the watcher takes them. A signal that
    // comes before the front end runs is not lost: the grace period still
    // ends the process.
    QOZ::QuitSignals quitSignals([] { RequestSystemQuit(); });
    if (!quitSignals.Start()) {
        std::fprintf(stderr, "The quit signals cannot be watched; SIGTERM ends the viewer at once\n");
    }
    return Run(argc, argv, hooks);
}

}  // namespace KestroRenderer
