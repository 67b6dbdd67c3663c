// Makes the session client the application drives through ClientPort: the
// application's configuration becomes the client's, the VM proxy session is
// the real HTTP one, and the media managers come from `managers` (none when
// null). Main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "app_interface/display_interface.h"
#include "app_interface/ports/audio_device_port.h"
#include "app_interface/ports/client_port.h"
#include "client/client_config.h"
#include "client/manager_factory.h"
#include "core/base_engine.h"
#include "events/event_loop_abstract.h"
#include "video/video_platform.h"

namespace QOZ {

// The name the control channel learns this client by.
inline constexpr const char* kSessionClientComponent = "KestroViewer";

// The application's configuration in the session client's terms: bitrate 0
// keeps the default, a bitrate above ClientConfig::kMaxBitrate is lowered to
// it, default codecs become H.264 and Opus. Pure function: any thread.
SessionClientConfig ToSessionConfig(const ClientConfig& config);

// `engine` is the "Ctrl and Proxy" engine; `eventLoop` the application's
// loop (the window manager), on which every client event is posted. Null
// when there is no event loop. `videoPlatform` makes the outputs' painters
// and decoders (empty: the video is received but never shown).
std::shared_ptr<ClientPort> MakeSessionClient(const ClientConfig& config, std::weak_ptr<DisplayInterface> display,
                                              std::shared_ptr<AudioDeviceManagerPort> audioDevices,
                                              std::shared_ptr<BaseEngine> engine, std::int32_t clientId,
                                              std::shared_ptr<ClientManagerFactory> managers,
                                              std::shared_ptr<EventLoopAbstract> eventLoop,
                                              std::shared_ptr<VideoPlatform> videoPlatform = nullptr);

}  // namespace QOZ
