#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "core/channel.h"

// The byte-transport interface every media, input, control and service
// channel sees. Transports (TCP, UDP, pipe, TLS) implement the write side and
// call the receive side; protocol and media channels implement the receive
// side. A concrete channel combines one transport with other parts (message,
// pausable, pingable, callable, ...) over this shared virtual base, so the
// complete object has a single IOChannel and a single Channel.
//
// Every operation runs on the engine thread that hosts the channel.
class IOChannel : public virtual Channel {
  public:
    ~IOChannel() override = default;

    // Whether the transport can carry bytes now.
    virtual bool IsConnected() = 0;
    // Starts an asynchronous write. The bytes are copied before the call
    // returns, so the caller may reuse its buffer at once. True when the write
    // was accepted.
    virtual bool Send(const std::uint8_t* data, std::uint32_t length) = 0;
    // Writes now, without waiting for the socket. True when every byte was
    // taken (see each transport for what happens to a remainder).
    virtual bool TrySend(const std::uint8_t* data, std::uint64_t length) = 0;
    // Received bytes. Who owns `data` afterwards is fixed by the transport:
    // TCP and pipe keep it (consume or copy before returning), UDP hands over
    // the buffer its receiver supplied.
    virtual void OnDataReceived(std::uint8_t* data, std::size_t length) = 0;
    // A receive failure: a negative libuv code, or a negative code of the
    // transport's own (UDP: kUdpTruncatedDatagram).
    virtual void OnReceiveError(std::int32_t status) = 0;

  protected:
    IOChannel() = default;
};

// Run-time type name of the complete channel object, readable (demangled), as
// used at the end of log lines: "... (chan: TypeName)".
std::string ChannelTypeName(const Channel& channel);
// Readable (demangled) name of a run-time type.
std::string DemangledTypeName(const std::type_info& type);
