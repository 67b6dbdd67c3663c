// The receiver of everything the streamer sends on the channel manager's
// streams (implemented by the session's channel observer).
#pragma once

#include "network_protocol/protocols/clipboard_messages.h"
#include "network_protocol/protocols/controller_messages.h"
#include "network_protocol/protocols/cursor_messages.h"
#include "network_protocol/protocols/input_messages.h"
#include "network_protocol/protocols/micro_messages.h"

namespace Kestro::ChannelManager {

class ClientDeserializeCallbacks : public Protocols::Inputs::Client::DeserializeCallbacks,
                                   public Protocols::Cursor::Client::DeserializeCallbacks,
                                   public Protocols::Controller::Client::DeserializeCallbacks,
                                   public Protocols::Clipboard::Client::DeserializeCallbacks,
                                   public Protocols::Micro::Client::DeserializeCallbacks {
  public:
    ~ClientDeserializeCallbacks() override = default;
};

}  // namespace Kestro::ChannelManager
