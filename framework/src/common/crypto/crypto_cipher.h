#pragma once

#include <cstdint>

// The per-channel authenticated cipher. An encrypted payload is laid out as
// the ciphertext (as long as the plaintext), then the nonce (an unsigned
// integer, little-endian, zero-padded to the nonce length), then the tag.
// The sender's lengths come from its transmit configuration, the receiver's
// from the peer's configuration; both sides must agree.
//
// Encrypt touches only the transmit state and Decrypt only the receive state:
// one sending thread and one receiving thread may share a cipher, but neither
// operation may run concurrently with itself on one cipher.
class CryptoCipher {
  public:
    virtual ~CryptoCipher() = default;

    virtual std::uint16_t GetRxNonceLength() const = 0;
    virtual std::uint16_t GetRxTagLength() const = 0;
    virtual std::uint16_t GetTxNonceLength() const = 0;
    virtual std::uint16_t GetTxTagLength() const = 0;

    // Encrypts the first `length` bytes of `buffer` in place and appends the
    // nonce and the tag. Returns the whole payload length, or 0 on failure
    // (nothing is written past `capacity`, which must hold
    // length + GetTxNonceLength() + GetTxTagLength()).
    virtual std::uint32_t Encrypt(std::uint8_t* buffer, std::uint32_t length, std::uint32_t capacity) = 0;

    // Decrypts `length` bytes of `buffer` in place, with the nonce and the tag
    // read from the given pointers (receive lengths). True only when the tag
    // verifies and the nonce was never accepted before; the buffer's content
    // is unspecified after a failure.
    virtual bool Decrypt(std::uint8_t* buffer, std::uint32_t length, const std::uint8_t* nonce,
                         const std::uint8_t* tag) = 0;

  protected:
    CryptoCipher() = default;
};
