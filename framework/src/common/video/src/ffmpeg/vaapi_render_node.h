#pragma once

#include <optional>
#include <string>

// The first DRM render node (/dev/dri/renderD*) on which FFmpeg can open a
// VAAPI device, or none. Needs no display. Probed once per process; any
// thread.
std::optional<std::string> FindVaapiRenderNode();
