#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace KestroUtils {

// Bit-level reading over byte buffers, most significant bit first. No operation
// throws: failures are logged and reported through the result. A reader belongs
// to one thread at a time and takes no lock.
class BitReader {
  public:
    virtual ~BitReader() = default;

    // Reads 1 to 32 bits; empty on any failure.
    virtual std::optional<std::uint32_t> readBits(std::uint64_t count) = 0;
    // Bits already consumed in the current byte (0 to 7).
    virtual std::uint64_t getBitOffset() = 0;
    virtual std::uint64_t getByteOffset() = 0;
    virtual bool hasMoreBits() = 0;
    // Unread bits, at most `maximum`.
    virtual std::uint64_t readableBits(std::uint64_t maximum) = 0;
    // Moves forward from the start of the current byte (a partly read byte is
    // dropped). False, and nothing changes, past the end.
    virtual bool moveByteOffset(std::uint64_t count) = 0;
    // Bytes not yet passed; a partly read byte counts as left.
    virtual std::uint64_t bytesLeft() = 0;
    virtual void alignToNextByte() = 0;
    virtual void resetOffset(std::uint64_t offset) = 0;
    virtual std::uint64_t getSize() = 0;
};

// Reads one buffer that the caller owns and keeps unchanged for the reader's life.
class SingleBitReader final : public BitReader {
  public:
    SingleBitReader(const std::uint8_t* data, std::uint64_t size);

    std::optional<std::uint32_t> readBits(std::uint64_t count) override;
    std::uint64_t getBitOffset() override;
    std::uint64_t getByteOffset() override;
    // True while at least one bit is unread; false for an empty buffer.
    bool hasMoreBits() override;
    std::uint64_t readableBits(std::uint64_t maximum) override;
    bool moveByteOffset(std::uint64_t count) override;
    std::uint64_t bytesLeft() override;
    void alignToNextByte() override;
    void resetOffset(std::uint64_t offset) override;
    std::uint64_t getSize() override;

  private:
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t byteOffset = 0;
    std::uint64_t bitOffset = 0;
};

// Reads the buffers of several readers, in the order they were added, as one
// stream: a field may begin at the end of one buffer and end in the next.
// Readers before the current one count as fully consumed.
class AggregatedBitReader final : public BitReader {
  public:
    AggregatedBitReader() = default;
    ~AggregatedBitReader() override;

    void addReader(std::unique_ptr<BitReader> reader);

    // A read that spans the end of the current reader takes its low part from
    // the next reader only; counts above 32 are refused.
    std::optional<std::uint32_t> readBits(std::uint64_t count) override;
    std::uint64_t getBitOffset() override;
    // The stream position: sizes of the readers before the current one plus
    // the current reader's byte offset.
    std::uint64_t getByteOffset() override;
    bool hasMoreBits() override;
    std::uint64_t readableBits(std::uint64_t maximum) override;
    bool moveByteOffset(std::uint64_t count) override;
    std::uint64_t bytesLeft() override;
    void alignToNextByte() override;
    void resetOffset(std::uint64_t offset) override;
    std::uint64_t getSize() override;

    // Drops the readers that end at or before stream position `offset`,
    // positions the stream at `offset` and makes the first remaining reader
    // current.
    void markAsDone(std::uint64_t offset);

  private:
    bool hasCurrentReader() const { return currentReader < readers.size(); }

    std::vector<std::unique_ptr<BitReader>> readers;
    std::size_t currentReader = 0;
};

}  // namespace KestroUtils
