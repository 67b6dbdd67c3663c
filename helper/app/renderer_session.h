// The renderer process's link to the viewer: reads the viewer's messages
// from its socket and hands them to the renderer application until the
// viewer closes the socket. Blocks on the main thread.
#pragma once

#include <cstdint>

namespace KestroHelper {

// Serves `fd` (owned from here on) until end of stream: 0 then; 1 when the
// stream breaks its framing or cannot be read.
int RunRendererSession(int fd);

}  // namespace KestroHelper
