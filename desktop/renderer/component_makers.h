// The one place where the viewer names the makers of the components other
// modules build: the session client, the game-pad plumbing, the shortcut
// manager, the audio device manager, the rendering engines and the
// painters' checks. Main thread.
#pragma once

#include "linux/linux_component_factory.h"

namespace KestroRenderer {

QOZ::LinuxComponentMakers MakeComponentMakers();

}  // namespace KestroRenderer
