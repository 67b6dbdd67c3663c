// KestroViewer: the decoding benchmark when "--bench" is given, the
// streaming renderer otherwise.
#include <uv.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include "renderer/bench_entry.h"
#include "renderer/renderer_run.h"

int main(int argc, char** argv) {
    // A streamer or peer that resets a connection while we write to it would
    // otherwise end the viewer with SIGPIPE; the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // libuv keeps its own copy for the process title; the copy is not used.
    uv_setup_args(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bench") == 0) {
            for (int j = i; j + 1 < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            argv[argc] = nullptr;
            return KestroRenderer::RunBench(argc, argv);
        }
    }
    return KestroRenderer::Run(argc, argv, KestroRenderer::DefaultRunHooks());
}
