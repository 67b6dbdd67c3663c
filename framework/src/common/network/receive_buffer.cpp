/*
 * Reads a byte stream that arrives in chunks. Leftover bytes from earlier chunks sit in a deque
 * owned by the caller, and the current chunk is walked by an offset that only moves forward. read
 * serves bytes from the cache first and from the new data second, and copies whenever the cache is
 * not empty. cacheRemaining and cacheBytes append unread new data to the cache for the next chunk.
 */
#include "network/receive_buffer.h"

#include <fmt/format.h>

#include <algorithm>

ReceiveBuffer::ReceiveBuffer(std::string label, Cache& cache, const std::uint8_t* data, std::size_t length)
    : m_Label(std::move(label)), m_Cache(cache), m_Data(data), m_Length(length) {}

std::size_t ReceiveBuffer::available() const {
    return m_Cache.size() + remainingData();
}

const std::uint8_t* ReceiveBuffer::read(std::size_t n, bool& copied) {
    copied = false;
    if (n > available()) {
        return nullptr;
    }
    if (m_Cache.empty()) {
        const std::uint8_t* block = currentData();
        m_Offset += n;
        return block;
    }
    // Example: the cache holds 3 bytes and n is 10. The block gets the 3 cached bytes, the cache
    // empties, and the other 7 bytes come from the new data, moving the offset by 7.
    auto* block = new std::uint8_t[n];
    const std::size_t fromCache = std::min(n, m_Cache.size());
    std::copy_n(m_Cache.begin(), fromCache, block);
    m_Cache.erase(m_Cache.begin(), m_Cache.begin() + static_cast<std::ptrdiff_t>(fromCache));
    std::copy_n(currentData(), n - fromCache, block + fromCache);
    m_Offset += n - fromCache;
    copied = true;
    return block;
}

void ReceiveBuffer::releaseCopy(const std::uint8_t* block) {
    delete[] block;
}

void ReceiveBuffer::cacheRemaining() {
    cacheBytes(remainingData());
}

void ReceiveBuffer::cacheBytes(std::size_t n) {
    n = std::min(n, remainingData());
    m_Cache.insert(m_Cache.end(), currentData(), currentData() + n);
    m_Offset += n;
}

void ReceiveBuffer::skip(std::size_t n) {
    m_Offset += std::min(n, remainingData());
}

std::string ReceiveBuffer::describe() const {
    return fmt::format("current buffer contains {} bytes (cache={} + data={})", available(), cachedSize(),
                       remainingData());
}

std::string BytesToHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}
