#pragma once

#include <cstdint>

// The receive side's memory of accepted nonces: the highest nonce accepted so
// far and a 64-entry bitmap of the nonces just below it. A datagram reordered
// by the network (up to 63 behind the highest) is accepted once; a replayed
// one, or one further behind, is refused. The window only moves when the
// caller reports an authenticated payload, so a forged nonce changes nothing.
//
// Nonces are unsigned integers of at most 96 bits (the ChaCha20-Poly1305 IV).
class ReplayWindow {
  public:
    using Nonce = unsigned __int128;

    static constexpr unsigned kWidth = 64;

    enum class Verdict {
        Fresh,     // never seen; may be accepted once its tag verifies
        Replayed,  // accepted before
        TooOld,    // further behind the highest than the window remembers
    };

    Verdict Check(Nonce nonce) const;
    // Records `nonce` as accepted. Call only after Check gave Fresh and the
    // payload authenticated.
    void Accept(Nonce nonce);

    bool Empty() const { return !m_HasHighest; }
    Nonce Highest() const { return m_Highest; }

  private:
    bool m_HasHighest = false;
    Nonce m_Highest = 0;
    // Bit i: nonce (highest - i) was accepted.
    std::uint64_t m_Seen = 0;
};
