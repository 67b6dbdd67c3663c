// The channel each client message travels on.
#pragma once

#include "network_protocol/protocols/channel_type_messages.h"
#include "network_protocol/protocols/clipboard_messages.h"
#include "network_protocol/protocols/controller_messages.h"
#include "network_protocol/protocols/cursor_messages.h"
#include "network_protocol/protocols/input_messages.h"
#include "network_protocol/protocols/micro_messages.h"

namespace Kestro::ChannelManager {

// Only declared, never defined. ChannelOf<T>::value compiles only for a message type that has a
// specialisation below, so sending a type missing from this list fails at compile time instead of
// landing on some channel.
template <typename T>
struct ChannelOf;

// Each use defines the full specialisation for a type under Protocols, holding its channel as a
// constexpr TypeName. The macro is undefined again after the list so it does not reach includers.
#define KESTRO_CHANNEL_OF(Type, Channel)                                                  \
    template <>                                                                           \
    struct ChannelOf<Protocols::Type> {                                                   \
        static constexpr Protocols::ChannelType::TypeName value = Protocols::ChannelType::Channel; \
    }

// Cursor and clipboard messages go to the two channels that MessageLimitFor allows bodies of up to
// 4 MiB; every other channel here is held to 64 KiB.
KESTRO_CHANNEL_OF(Cursor::Client::Connect, kCursor);
KESTRO_CHANNEL_OF(Cursor::Client::RequestCursor, kCursor);
KESTRO_CHANNEL_OF(Inputs::Client::Connect, kInputs);
KESTRO_CHANNEL_OF(Inputs::Client::VirtualKey, kInputs);
KESTRO_CHANNEL_OF(Inputs::Client::Scancode, kInputs);
KESTRO_CHANNEL_OF(Inputs::Client::Unicode, kInputs);
KESTRO_CHANNEL_OF(Inputs::Client::MouseMove, kInputs);
KESTRO_CHANNEL_OF(Inputs::Client::MouseButton, kInputs);
KESTRO_CHANNEL_OF(Inputs::Client::MouseWheel, kInputs);
KESTRO_CHANNEL_OF(Inputs::Client::TouchBatch, kInputs);
KESTRO_CHANNEL_OF(Inputs::Client::PenBatch, kInputs);
KESTRO_CHANNEL_OF(Controller::Client::Gamepad::Connect, kController);
// Disconnect sits outside the Gamepad and VrController groups, yet it shares their controller
// channel and so travels on the same stream as them.
KESTRO_CHANNEL_OF(Controller::Client::Disconnect, kController);
KESTRO_CHANNEL_OF(Controller::Client::Gamepad::Button, kController);
KESTRO_CHANNEL_OF(Controller::Client::Gamepad::DPad, kController);
KESTRO_CHANNEL_OF(Controller::Client::Gamepad::Trigger, kController);
KESTRO_CHANNEL_OF(Controller::Client::Gamepad::Axis, kController);
KESTRO_CHANNEL_OF(Controller::Client::VrController::Tracking, kController);
KESTRO_CHANNEL_OF(Controller::Client::VrController::Ipd, kController);
KESTRO_CHANNEL_OF(Controller::Client::VrController::Fov, kController);
KESTRO_CHANNEL_OF(Clipboard::Client::Update, kClipboard);
KESTRO_CHANNEL_OF(Micro::Client::DataMessage, kMicro);
KESTRO_CHANNEL_OF(Micro::Client::CodecMessage, kMicro);

#undef KESTRO_CHANNEL_OF

}  // namespace Kestro::ChannelManager
