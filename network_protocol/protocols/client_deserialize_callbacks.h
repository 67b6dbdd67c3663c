// The receiver of everything the streamer sends on the channel manager's
// streams (implemented by the session's channel observer).
#pragma once

#include "protocols/clipboard_messages.h"
#include "protocols/controller_messages.h"
#include "protocols/cursor_messages.h"
#include "protocols/input_messages.h"
#include "protocols/micro_messages.h"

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
