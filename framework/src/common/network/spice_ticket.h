// The SPICE ticket's encryption: the server's RSA public key (DER
// SubjectPublicKeyInfo, as its link reply carries it) encrypts the ticket with
// OAEP padding and SHA-1, as SPICE servers expect. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Spice {

// The encrypted-ticket record of the link stage holds this many bytes, so a
// key with a longer modulus is refused.
inline constexpr std::size_t kEncryptedTicketSize = 128;
inline constexpr int kMaxTicketKeyBits = 1024;

}  // namespace Spice

// The cipher text (the key's modulus size), or nothing (logged) when the key
// cannot be read, is not RSA, is longer than 1024 bits, or the text does not
// fit.
std::optional<std::vector<std::uint8_t>> RsaEncrypt(const std::uint8_t* publicKey, std::size_t keyLength,
                                                    const std::string& plaintext);
