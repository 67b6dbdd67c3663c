#pragma once

#include <cstddef>
#include <cstdint>

// Anything sent through a MessageIOChannel: an object that serialises itself.
class BaseMessage {
  public:
    virtual ~BaseMessage() = default;

    // Serialises the whole message into `buffer` from `offset` on, never past
    // `capacity`. Returns the number of bytes written; 0 (nothing written)
    // when the message does not fit; negative when it cannot be serialised.
    virtual std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) = 0;

  protected:
    BaseMessage() = default;
};
