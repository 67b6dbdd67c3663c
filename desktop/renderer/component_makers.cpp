#include "renderer/component_makers.h"

namespace KestroRenderer {

QOZ::LinuxComponentMakers MakeComponentMakers() {
    QOZ::LinuxComponentMakers makers;
    // Each maker left empty is a component this build does not have yet; the
    // application reports its absence (a missing session client ends the
    // start-up with the client's error, the others are optional).
    makers.client = nullptr;
    makers.joystickProxy = nullptr;
    makers.gamepadToMouse = nullptr;
    makers.shortcutManager = nullptr;
    makers.audioDeviceManager = nullptr;
    makers.renderingEngine = nullptr;
    makers.painterTests = nullptr;
    return makers;
}

}  // namespace KestroRenderer
