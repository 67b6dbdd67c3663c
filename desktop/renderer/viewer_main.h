// The process entry of KestroViewer: the decoding benchmark when "--bench"
// is given, the streaming renderer otherwise, with the quit signals watched
// from before any other thread exists. Main thread.
#pragma once

#include "renderer/renderer_run.h"

namespace KestroRenderer {

// The process exit status.
int ViewerMain(int argc, char** argv, const RunHooks& hooks);

}  // namespace KestroRenderer
