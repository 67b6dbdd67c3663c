// Decodes one received message and hands it to the receiving object's
// callbacks, choosing the reader by the message's body and by the interfaces
// the receiver implements.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "network_protocol/protocols/channel_type_messages.h"
#include "network_protocol/protocols/clipboard_messages.h"
#include "network_protocol/protocols/controller_messages.h"
#include "network_protocol/protocols/cursor_messages.h"
#include "network_protocol/protocols/input_messages.h"
#include "network_protocol/protocols/message_framing.h"
#include "network_protocol/protocols/micro_messages.h"

namespace Kestro::Protocols {

namespace detail {

template <typename Receiver>
using ReaderEntry = int (*)(const Commons::InternalBaseMessageInfos&, Receiver*);

// Calls `reader` when Receiver implements `Interface`; otherwise the message is
// not for this receiver.
template <typename Receiver, typename Interface,
          int (*reader)(const Commons::InternalBaseMessageInfos&, Interface*)>
int Dispatch(const Commons::InternalBaseMessageInfos& infos, Receiver* receiver) {
    if constexpr (std::is_base_of_v<Interface, Receiver>) {
        return reader(infos, static_cast<Interface*>(receiver));
    } else {
        (void)infos;
        (void)receiver;
        return kResultNotHandled;
    }
}

// MessageId -> reader. Client messages (the even ids) have no reader here: this
// program never receives them.
template <typename Receiver>
constexpr std::array<ReaderEntry<Receiver>, 12> BuildReaderTable() {
    std::array<ReaderEntry<Receiver>, 12> table{};
    table[kChannelType] =
        &Dispatch<Receiver, ChannelType::DeserializeCallbacks, &DeserializeChannelTypeMessage>;
    table[kInputsServer] =
        &Dispatch<Receiver, Inputs::Client::DeserializeCallbacks, &DeserializeInputsMessage>;
    table[kCursorServer] =
        &Dispatch<Receiver, Cursor::Client::DeserializeCallbacks, &DeserializeCursorMessage>;
    table[kControllerServer] =
        &Dispatch<Receiver, Controller::Client::DeserializeCallbacks, &DeserializeControllerMessage>;
    table[kClipboardServer] =
        &Dispatch<Receiver, Clipboard::Client::DeserializeCallbacks, &DeserializeClipboardMessage>;
    table[kMicroServer] = &Dispatch<Receiver, Micro::Client::DeserializeCallbacks, &DeserializeMicroMessage>;
    return table;
}

}  // namespace detail

// Decodes the message at the start of `bytes` (bytes after it are not looked
// at) and runs the receiver's callback on this thread before returning.
// Returns the bytes the message occupied (4 + N) when a callback ran, else a
// negative result of message_header.h. Any thread.
template <typename Receiver>
int Deserialize(const uint8_t* bytes, size_t count, Receiver* receiver) {
    static constexpr auto kReaders = detail::BuildReaderTable<Receiver>();
    ParsedMessage parsed;
    const int result = ParseMessage(bytes, count, parsed);
    if (result < 0) {
        return result;
    }
    if (receiver == nullptr || parsed.id <= 0 || static_cast<size_t>(parsed.id) >= kReaders.size() ||
        kReaders[parsed.id] == nullptr) {
        return kResultNotHandled;
    }
    return kReaders[parsed.id](*parsed.infos, receiver);
}

}  // namespace Kestro::Protocols
