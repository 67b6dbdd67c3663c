#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "logger/logger.h"

// Cuts a byte stream into self-delimiting blocks: a header whose size the
// first byte decides, then a body whose size the header decides. The factory
// knows no format; its observer answers the sizes, validates the header and
// receives every complete block as one contiguous range.
//
// An owner feeds it in one of two ways for its whole life:
// - push mode (pushData): blocks lying wholly in the caller's memory are
//   handed over from there; only an unfinished block is copied;
// - in-place mode (getWriteBuffer, then onDataWritten): the socket or
//   decryptor writes straight into the factory's buffer.
//
// Header-only so that every transport (TCP, TLS, QUIC streams) can embed it
// without a link dependency on the protocols module.
//
// Not thread-safe: one owner thread at a time (an engine thread, or a QUIC
// stream's callback thread). Observer callbacks run synchronously inside
// pushData/onDataWritten and must not call back into the factory.
class DataBlockFactory {
  public:
    // A header may announce a body far larger than what has arrived: the
    // buffer grows with the bytes, by at most this much beyond them in
    // in-place mode, never to the announced size up front.
    static constexpr std::size_t kMaxReadAhead = 256 * 1024;
    // A buffer grown beyond this for a large block is given back once no
    // block that large is in progress.
    static constexpr std::size_t kRetainedBufferSize = 1024 * 1024;

    class Observer {
      public:
        // Header size decided by the block's first byte; negative or 0 rejects.
        virtual std::int64_t GetHeaderSize(std::uint8_t firstByte) = 0;
        // Body size decided by the complete header; negative rejects. Observers
        // bound the size themselves: the factory allocates what they answer.
        virtual std::int64_t GetBodySize(const std::uint8_t* header, std::size_t headerSize) = 0;
        // Asked once per block, when its header is complete.
        virtual bool IsHeaderValid(const std::uint8_t* header, std::size_t headerSize) = 0;
        // Header and body as one range, valid only during the call. False
        // reports a failure to the factory's caller.
        virtual bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t blockSize) = 0;

      protected:
        // Owners never delete through this interface.
        ~Observer() = default;
    };

    DataBlockFactory(Observer* observer, std::size_t initialSize)
        : m_Observer(observer), m_InitialSize(initialSize), m_Buffer(initialSize, 0) {}

    DataBlockFactory(const DataBlockFactory&) = delete;
    DataBlockFactory& operator=(const DataBlockFactory&) = delete;

    // Push mode. False for a null pointer (nothing changes) or when the
    // observer rejected a block; the owner then calls reset.
    bool pushData(const std::uint8_t* data, std::size_t length) {
        if (data == nullptr) {
            return false;
        }
        while (length > 0) {
            if (m_WritePos == 0) {
                // Nothing buffered: read the block straight from the input.
                if (!askHeaderSize(data[0])) {
                    return false;
                }
                if (length < m_HeaderSize) {
                    return keepInput(data, length, m_HeaderSize);
                }
                if (m_WaitingForHeader) {
                    if (!m_Observer->IsHeaderValid(data, m_HeaderSize)) {
                        return false;
                    }
                    m_WaitingForHeader = false;
                }
                if (!askBodySize(data)) {
                    return false;
                }
                const std::size_t total = m_HeaderSize + m_BodySize;
                if (length < total) {
                    return keepInput(data, length, total);
                }
                if (!m_Observer->OnDataBlockCompleted(data, total)) {
                    return false;
                }
                data += total;
                length -= total;
                nextBlock();
                continue;
            }

            // The block began in an earlier call and starts at offset 0 of the buffer.
            if (m_WaitingForHeader) {
                const std::size_t missing = m_HeaderSize - m_WritePos;
                if (length < missing) {
                    return keepInput(data, length, m_HeaderSize);
                }
                if (!append(data, missing, m_HeaderSize)) {
                    return false;
                }
                data += missing;
                length -= missing;
                if (!m_Observer->IsHeaderValid(m_Buffer.data(), m_HeaderSize)) {
                    return false;
                }
                m_WaitingForHeader = false;
            }
            if (!askBodySize(m_Buffer.data())) {
                return false;
            }
            const std::size_t total = m_HeaderSize + m_BodySize;
            const std::size_t missing = total - m_WritePos;
            if (length < missing) {
                return keepInput(data, length, total);
            }
            if (!append(data, missing, total)) {
                return false;
            }
            data += missing;
            length -= missing;
            if (!m_Observer->OnDataBlockCompleted(m_Buffer.data(), total)) {
                return false;
            }
            m_WritePos = 0;
            nextBlock();
            releaseLargeBuffer(0);
        }
        return true;
    }

    // In-place mode: the free tail of the buffer. After a call that left an
    // unfinished block the tail has room for more of it: the rest of that
    // block (or of its header, while the header is incomplete), or at least
    // kMaxReadAhead bytes of it.
    void getWriteBuffer(std::uint8_t*& data, std::size_t& length) {
        data = m_Buffer.data() + m_WritePos;
        length = m_Buffer.size() - m_WritePos;
    }

    // In-place mode: `length` bytes were written at the address getWriteBuffer
    // gave. False when the observer rejected a block, or when more bytes are
    // claimed than the tail could hold; the owner then calls reset.
    bool onDataWritten(std::size_t length) {
        if (length == 0) {
            return true;
        }
        if (length > m_Buffer.size() - m_WritePos) {
            KLOG_ERROR("data block: {} bytes written into a tail of {}", length,
                       m_Buffer.size() - m_WritePos);
            return false;
        }
        const std::size_t end = m_WritePos + length;
        while (m_BlockStart < end) {
            const std::size_t available = end - m_BlockStart;
            const std::uint8_t* block = m_Buffer.data() + m_BlockStart;
            if (!askHeaderSize(block[0])) {
                return false;
            }
            if (m_WaitingForHeader) {
                if (available < m_HeaderSize) {
                    m_WritePos = end;
                    return compact(m_HeaderSize);
                }
                if (!m_Observer->IsHeaderValid(block, m_HeaderSize)) {
                    return false;
                }
                m_WaitingForHeader = false;
            }
            if (!askBodySize(block)) {
                return false;
            }
            const std::size_t total = m_HeaderSize + m_BodySize;
            if (available < total) {
                m_WritePos = end;
                return compact(total);
            }
            if (!m_Observer->OnDataBlockCompleted(block, total)) {
                return false;
            }
            m_BlockStart += total;
            nextBlock();
        }
        // Every written byte belonged to complete blocks.
        m_WritePos = 0;
        m_BlockStart = 0;
        releaseLargeBuffer(0);
        return true;
    }

    // Forgets the block in progress; the next byte starts a new block. The
    // buffer keeps its size.
    void reset() {
        m_WritePos = 0;
        m_BlockStart = 0;
        nextBlock();
    }

    // For tests and diagnostics.
    std::size_t bufferSize() const { return m_Buffer.size(); }
    std::size_t bufferedBytes() const { return m_WritePos - m_BlockStart; }
    const std::uint8_t* bufferData() const { return m_Buffer.data(); }

  private:
    bool askHeaderSize(std::uint8_t firstByte) {
        if (m_HeaderSize != 0) {
            return true;
        }
        const std::int64_t size = m_Observer->GetHeaderSize(firstByte);
        // A header of 0 bytes would never complete a block.
        if (size <= 0) {
            return false;
        }
        m_HeaderSize = static_cast<std::size_t>(size);
        return true;
    }

    bool askBodySize(const std::uint8_t* header) {
        if (m_BodyKnown) {
            return true;
        }
        const std::int64_t size = m_Observer->GetBodySize(header, m_HeaderSize);
        if (size < 0) {
            return false;
        }
        if (static_cast<std::uint64_t>(size) > m_Buffer.max_size() - m_HeaderSize) {
            KLOG_ERROR("data block: cannot hold a block of {} bytes", size);
            return false;
        }
        m_BodySize = static_cast<std::size_t>(size);
        m_BodyKnown = true;
        return true;
    }

    void nextBlock() {
        m_HeaderSize = 0;
        m_BodySize = 0;
        m_BodyKnown = false;
        m_WaitingForHeader = true;
    }

    // Makes the buffer at least `size` bytes, doubling to keep growth
    // amortised but never beyond `limit` (the whole block) when that is
    // larger. A size no allocation can hold is a failure, not a crash.
    bool grow(std::size_t size, std::size_t limit) {
        if (m_Buffer.size() >= size) {
            return true;
        }
        try {
            const std::size_t doubled =
                m_Buffer.size() <= m_Buffer.max_size() / 2 ? m_Buffer.size() * 2 : size;
            m_Buffer.resize(std::max(size, std::min(doubled, limit)), 0);
        } catch (const std::bad_alloc&) {
            KLOG_ERROR("data block: cannot hold a block of {} bytes", size);
            return false;
        } catch (const std::length_error&) {
            KLOG_ERROR("data block: cannot hold a block of {} bytes", size);
            return false;
        }
        return true;
    }

    // Gives a buffer grown for a large block back once what is kept (the
    // unfinished block, `keep` bytes at most) fits the retained size.
    void releaseLargeBuffer(std::size_t keep) {
        if (m_Buffer.size() <= kRetainedBufferSize || keep > kRetainedBufferSize) {
            return;
        }
        m_Buffer.resize(std::max({keep, m_WritePos, m_InitialSize}));
        m_Buffer.shrink_to_fit();
    }

    // Push mode: appends `length` input bytes at the write position; the
    // block they belong to is `capacity` bytes long.
    bool append(const std::uint8_t* data, std::size_t length, std::size_t capacity) {
        if (!grow(m_WritePos + length, capacity)) {
            return false;
        }
        std::memcpy(m_Buffer.data() + m_WritePos, data, length);
        m_WritePos += length;
        return true;
    }

    // Push mode: the whole rest of the input belongs to an unfinished block.
    bool keepInput(const std::uint8_t* data, std::size_t length, std::size_t capacity) {
        return append(data, length, capacity);
    }

    // In-place mode: moves the unfinished block of `size` bytes to the front
    // and makes room for more of it (all of it, or kMaxReadAhead bytes).
    bool compact(std::size_t size) {
        if (m_BlockStart != 0) {
            std::memmove(m_Buffer.data(), m_Buffer.data() + m_BlockStart, m_WritePos - m_BlockStart);
            m_WritePos -= m_BlockStart;
            m_BlockStart = 0;
        }
        const std::size_t wanted = m_WritePos + std::min(size - m_WritePos, kMaxReadAhead);
        releaseLargeBuffer(size);
        return grow(wanted, size);
    }

    Observer* m_Observer;
    std::size_t m_InitialSize;
    std::vector<std::uint8_t> m_Buffer;
    std::size_t m_WritePos = 0;
    std::size_t m_BlockStart = 0;
    std::size_t m_HeaderSize = 0;
    std::size_t m_BodySize = 0;
    bool m_BodyKnown = false;
    bool m_WaitingForHeader = true;
};
