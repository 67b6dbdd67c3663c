/*
 * Reads fields of 1 to 32 bits, most significant bit first, from one byte buffer or from a chain
 * of readers treated as one stream. SingleBitReader keeps a byte and a bit offset into its buffer.
 * AggregatedBitReader keeps its readers and the index of the current one, delegates to it, and
 * steps to a later reader when a read, move or alignment runs past its end. resetOffset and
 * markAsDone reposition the chain and rewind the readers after the new current one to their start.
 */
#include "utils/bit_reader.h"

#include <algorithm>

#include "logger/logger.h"

namespace KestroUtils {

namespace {
constexpr std::uint64_t kMaxReadBits = 32;

// One bound for both readers, so every result fits the 32-bit value.
bool CountInRange(std::uint64_t count) {
    if (count == 0 || count > kMaxReadBits) {
        KLOG_ERROR("Number of bits to read must be between 1 and 32 ({})", count);
        return false;
    }
    return true;
}
}  // namespace

// ---------------------------------------------------------------------------
// SingleBitReader

SingleBitReader::SingleBitReader(const std::uint8_t* data, std::uint64_t size) : data(data), size(size) {}

std::optional<std::uint32_t> SingleBitReader::readBits(std::uint64_t count) {
    if (!CountInRange(count)) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Bits read before the end was reached stay consumed; the offsets are not restored on
        // failure.
        if (byteOffset >= size) {
            KLOG_ERROR("Read attempted to read past the end of the stream {} >= {}.", byteOffset, size);
            return std::nullopt;
        }
        // bitOffset 0 takes bit 7 of the byte: reading 3 bits from a byte starting 101 gives 5.
        const std::uint32_t bit = (data[byteOffset] >> (7 - bitOffset)) & 1u;
        value = (value << 1) | bit;
        if (++bitOffset == 8) {
            bitOffset = 0;
            ++byteOffset;
        }
    }
    return value;
}

std::uint64_t SingleBitReader::getBitOffset() {
    return bitOffset;
}

std::uint64_t SingleBitReader::getByteOffset() {
    return byteOffset;
}

bool SingleBitReader::hasMoreBits() {
    return byteOffset < size;
}

std::uint64_t SingleBitReader::readableBits(std::uint64_t maximum) {
    if (byteOffset >= size) {
        return 0;
    }
    // Example: size 4, byteOffset 1, bitOffset 3 gives 3*8-3 = 21 bits.
    return std::min((size - byteOffset) * 8 - bitOffset, maximum);
}

bool SingleBitReader::moveByteOffset(std::uint64_t count) {
    // min keeps the subtraction from wrapping. The partly read byte is dropped: byteOffset 2,
    // bitOffset 5 moved by 1 ends at byte 3, bit 0.
    if (count > size - std::min(byteOffset, size)) {
        KLOG_ERROR("Attempted to move the byte offset past the end of the stream {} + {} > {}.", byteOffset,
                   count, size);
        return false;
    }
    byteOffset += count;
    bitOffset = 0;
    return true;
}

std::uint64_t SingleBitReader::bytesLeft() {
    return byteOffset > size ? 0 : size - byteOffset;
}

void SingleBitReader::alignToNextByte() {
    if (bitOffset != 0) {
        bitOffset = 0;
        ++byteOffset;
    }
}

void SingleBitReader::resetOffset(std::uint64_t offset) {
    // An offset equal to size is allowed and leaves the reader at its end.
    if (offset > size) {
        KLOG_ERROR("Attempted to reset the byte offset past the end of the stream {} > {}.", offset, size);
        return;
    }
    byteOffset = offset;
    bitOffset = 0;
}

std::uint64_t SingleBitReader::getSize() {
    return size;
}

// ---------------------------------------------------------------------------
// AggregatedBitReader

AggregatedBitReader::~AggregatedBitReader() {
    while (!readers.empty()) {
        readers.pop_back();
    }
}

void AggregatedBitReader::addReader(std::unique_ptr<BitReader> reader) {
    readers.push_back(std::move(reader));
}

std::optional<std::uint32_t> AggregatedBitReader::readBits(std::uint64_t count) {
    if (!hasCurrentReader()) {
        KLOG_ERROR("No readers to read bits from.");
        return std::nullopt;
    }
    // Checked here as well so that a spanning read never joins more than 32 bits.
    if (!CountInRange(count)) {
        return std::nullopt;
    }
    // Asking for at most count bits tells whether the current reader alone can serve the read.
    const std::uint64_t available = readers[currentReader]->readableBits(count);
    if (count <= available) {
        return readers[currentReader]->readBits(count);
    }
    if (currentReader + 1 >= readers.size()) {
        KLOG_ERROR("Not enough bits to read from the reader (missing next reader).");
        return std::nullopt;
    }
    // Example: 5 bits left here and count 12 take 5 high bits here and 7 low bits from the next
    // reader, joined as high << 7 | low.
    std::uint32_t high = 0;
    if (available > 0) {
        const auto part = readers[currentReader]->readBits(available);
        if (!part) {
            return std::nullopt;
        }
        high = *part;
    }
    // The next reader becomes current before the low part is read, so a failing low read leaves
    // the high bits consumed and that reader current.
    ++currentReader;
    const std::uint64_t lowBits = count - available;
    const auto low = readers[currentReader]->readBits(lowBits);
    if (!low) {
        return std::nullopt;
    }
    // lowBits is 1..32; a 32-bit shift of a 32-bit value is undefined, and high
    // is 0 whenever lowBits is 32.
    const std::uint64_t joined = (static_cast<std::uint64_t>(high) << lowBits) | *low;
    return static_cast<std::uint32_t>(joined);
}

std::uint64_t AggregatedBitReader::getBitOffset() {
    if (!hasCurrentReader()) {
        KLOG_ERROR("No readers to get bit offset from.");
        return 0;
    }
    return readers[currentReader]->getBitOffset();
}

std::uint64_t AggregatedBitReader::getByteOffset() {
    if (!hasCurrentReader()) {
        KLOG_ERROR("No readers to get byte offset from.");
        return 0;
    }
    std::uint64_t position = 0;
    // Earlier readers count whole: sizes 10 and 20, with the second current at byte 4, give 14.
    for (std::size_t i = 0; i < currentReader; ++i) {
        position += readers[i]->getSize();
    }
    return position + readers[currentReader]->getByteOffset();
}

bool AggregatedBitReader::hasMoreBits() {
    if (!hasCurrentReader()) {
        KLOG_ERROR("No readers to check for more bits.");
        return false;
    }
    // Any later reader counts as more bits, whatever its own size.
    return readers[currentReader]->hasMoreBits() || currentReader + 1 < readers.size();
}

std::uint64_t AggregatedBitReader::readableBits(std::uint64_t maximum) {
    if (!hasCurrentReader()) {
        KLOG_ERROR("No readers to check for readable bits.");
        return 0;
    }
    // Counted from the current reader: readers before it are consumed, even
    // when a forward resetOffset left unread bits in them.
    std::uint64_t sum = 0;
    for (std::size_t i = currentReader; i < readers.size() && sum < maximum; ++i) {
        sum += readers[i]->readableBits(maximum);
    }
    return std::min(sum, maximum);
}

bool AggregatedBitReader::moveByteOffset(std::uint64_t count) {
    if (!hasCurrentReader()) {
        KLOG_ERROR("No readers to move byte offset.");
        return false;
    }
    // Checked first, so a move that is too far changes no reader.
    const std::uint64_t left = bytesLeft();
    if (left < count) {
        KLOG_ERROR(
            "AggregatedBitReader attempted to move the byte offset past the end of the stream : left {} < "
            "offset "
            "{}.",
            left, count);
        return false;
    }
    // Readers with fewer bytes left than count go to their end; the first that can take the rest
    // becomes current. Example: 3 left here, 10 in the next, count 5: this one ends, the next
    // moves 2. A count equal to a reader's remainder leaves it current at its end.
    for (std::size_t i = currentReader; i < readers.size(); ++i) {
        const std::uint64_t readerLeft = readers[i]->bytesLeft();
        if (count > readerLeft) {
            readers[i]->moveByteOffset(readerLeft);
            count -= readerLeft;
            continue;
        }
        if (!readers[i]->moveByteOffset(count)) {
            KLOG_ERROR("AggregatedBitReader Failed to move byte offset in reader.");
            return false;
        }
        currentReader = i;
        return true;
    }
    KLOG_ERROR("AggregatedBitReader Failed to move byte offset in reader.");
    return false;
}

std::uint64_t AggregatedBitReader::bytesLeft() {
    std::uint64_t left = 0;
    for (std::size_t i = currentReader; i < readers.size(); ++i) {
        left += readers[i]->bytesLeft();
    }
    return left;
}

void AggregatedBitReader::alignToNextByte() {
    if (!hasCurrentReader()) {
        KLOG_ERROR("No readers to align to next byte.");
        return;
    }
    // An exhausted current reader hands over to the next one only, whose own alignment then
    // applies.
    if (readers[currentReader]->bytesLeft() == 0) {
        ++currentReader;
    }
    if (!hasCurrentReader()) {
        KLOG_ERROR("No more readers to align to next byte.");
        return;
    }
    readers[currentReader]->alignToNextByte();
}

void AggregatedBitReader::resetOffset(std::uint64_t offset) {
    if (!hasCurrentReader()) {
        KLOG_ERROR("No readers to reset offset.");
        return;
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const std::uint64_t readerSize = readers[i]->getSize();
        // >= puts an offset on a boundary at the end of the earlier reader: sizes 10 and 20 with
        // offset 10 leave reader 0 current at byte 10. An offset past the total changes nothing.
        if (total + readerSize >= offset) {
            readers[i]->resetOffset(offset - total);
            currentReader = i;
            // Later readers return to their start so the stream continues from there; earlier ones
            // are left as they are and count as consumed.
            for (std::size_t j = i + 1; j < readers.size(); ++j) {
                readers[j]->resetOffset(0);
            }
            return;
        }
        total += readerSize;
    }
}

std::uint64_t AggregatedBitReader::getSize() {
    // Zero once the current index is past the last reader, even while readers are held.
    if (!hasCurrentReader()) {
        return 0;
    }
    std::uint64_t total = 0;
    for (const auto& reader : readers) {
        total += reader->getSize();
    }
    return total;
}

void AggregatedBitReader::markAsDone(std::uint64_t offset) {
    while (!readers.empty()) {
        const std::uint64_t firstSize = readers.front()->getSize();
        // Unlike resetOffset, a boundary drops the earlier reader: sizes 10 and 20 with offset 10
        // drop the first and put the second at 0; offset 15 puts it at 5.
        if (offset < firstSize) {
            readers.front()->resetOffset(offset);
            break;
        }
        if (readers.front()->bytesLeft() != 0) {
            KLOG_WARN("Removing a reader that has still bytes to be read");
        }
        readers.erase(readers.begin());
        offset -= firstSize;
    }
    // The first remaining reader is current again; an offset past every reader leaves none.
    currentReader = 0;
    for (std::size_t i = 1; i < readers.size(); ++i) {
        readers[i]->resetOffset(0);
    }
}

}  // namespace KestroUtils
