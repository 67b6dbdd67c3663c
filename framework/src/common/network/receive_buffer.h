#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// A reader over the bytes cached from earlier reads followed by the bytes of
// the current read. Reads consume the cache first, then the new data; what a
// reader leaves unread can be moved into the cache for the next read.
//
// Made for one received chunk, on the thread that received it.
class ReceiveBuffer {
  public:
    using Cache = std::deque<std::uint8_t>;

    // `cache` outlives the reader; `data` stays valid while it is used.
    ReceiveBuffer(std::string label, Cache& cache, const std::uint8_t* data, std::size_t length);

    // Unread bytes of the cache and of the new data.
    std::size_t available() const;
    // Unread bytes of the cache alone.
    std::size_t cachedSize() const { return m_Cache.size(); }
    // `n` bytes (the caller checked available). With an empty cache a pointer
    // into the new data (no copy); otherwise a new block filled from the cache
    // and then the new data, `copied` set: free it with releaseCopy.
    const std::uint8_t* read(std::size_t n, bool& copied);
    void releaseCopy(const std::uint8_t* block);
    // Moves the unread rest of the new data into the cache.
    void cacheRemaining();
    // Moves the next `n` bytes of the new data into the cache.
    void cacheBytes(std::size_t n);
    const std::uint8_t* currentData() const { return m_Data + m_Offset; }
    std::size_t remainingData() const { return m_Length - m_Offset; }
    void skip(std::size_t n);
    // "current buffer contains {} bytes (cache={} + data={})".
    std::string describe() const;
    const std::string& label() const { return m_Label; }

  private:
    std::string m_Label;
    Cache& m_Cache;
    const std::uint8_t* m_Data;
    std::size_t m_Length;
    std::size_t m_Offset = 0;
};

// Lowercase hexadecimal, two digits a byte.
std::string BytesToHex(const std::vector<std::uint8_t>& bytes);
