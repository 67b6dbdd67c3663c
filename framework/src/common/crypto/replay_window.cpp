/*
 * Check only reads the state; Accept, run once the tag verified, either slides the 64-bit bitmap
 * up to a new highest nonce or sets a bit behind it.
 */
#include "crypto/replay_window.h"

ReplayWindow::Verdict ReplayWindow::Check(Nonce nonce) const {
    if (!m_HasHighest || nonce > m_Highest) {
        return Verdict::Fresh;
    }
    const Nonce behind = m_Highest - nonce;
    if (behind >= kWidth) {
        return Verdict::TooOld;
    }
    return (m_Seen >> static_cast<unsigned>(behind)) & 1U ? Verdict::Replayed : Verdict::Fresh;
}

void ReplayWindow::Accept(Nonce nonce) {
    if (!m_HasHighest) {
        m_HasHighest = true;
        m_Highest = nonce;
        m_Seen = 1;
        return;
    }
    if (nonce > m_Highest) {
        const Nonce ahead = nonce - m_Highest;
        // Shifting a 64-bit value by 64 or more is undefined, so such a jump resets the bitmap to
        // just the new highest.
        m_Seen = ahead >= kWidth ? 1 : (m_Seen << static_cast<unsigned>(ahead)) | 1U;
        m_Highest = nonce;
        return;
    }
    const Nonce behind = m_Highest - nonce;
    if (behind < kWidth) {
        m_Seen |= std::uint64_t{1} << static_cast<unsigned>(behind);
    }
}
