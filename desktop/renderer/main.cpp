// KestroViewer: the decoding benchmark when "--bench" is given, the
// streaming renderer otherwise.
#include "renderer/renderer_run.h"
#include "renderer/viewer_main.h"

int main(int argc, char** argv) { return KestroRenderer::ViewerMain(argc, argv, KestroRenderer::DefaultRunHooks()); }
