/*
 * Rewrites the CEA-861 extension of an EDID image. Patch validates the whole image, accepts at
 * most one CEA block (appending an empty revision-3 block when there are no extensions), and
 * decodes it with edid_cea_info into a CeaInfo of flags, data blocks and detailed timings. If
 * basic audio or the HDMI vendor block is missing, it sets the audio flag and calls maybe_promote.
 * maybe_promote raises old revisions and has insert_vendor_hdmi_minimal append the block when
 * freespace allows; if there is no room, one timing is dropped and the insert is retried.
 * WriteCeaBlock then lays the block out again and writes its checksum.
 */
#include "edid/edid_patch.h"

#include <algorithm>
#include <cstring>

#include "logger/logger.h"

namespace {

constexpr size_t kBlockSize = 128;
constexpr size_t kChecksumOffset = 127;
constexpr size_t kDataStart = 4;
// Bytes 4 to 126 hold data blocks and detailed timings.
constexpr unsigned kMaxPayload = kChecksumOffset - kDataStart;
constexpr size_t kDtdSize = 18;
constexpr uint64_t kMaxLengthForNewBlock = 32640;

// Returns the byte that makes bytes 0-127 sum to 0 modulo 256. A sum of 0x37 over bytes 0-126
// gives 0xC9, and a sum of 0 gives 0.
uint8_t ChecksumFor(const uint8_t* block) {
    uint8_t sum = 0;
    for (size_t i = 0; i < kChecksumOffset; ++i) sum = static_cast<uint8_t>(sum + block[i]);
    return static_cast<uint8_t>(0x100 - sum);
}

}  // namespace

// block[2] is the offset of the first detailed timing. Revisions below 3 only count 8-byte legacy
// timings, so d = 20 gives 2. Revision 3 and above walk the data blocks, each the low 5 header
// bits plus the header byte long. A block that would reach end stops the walk and is left out,
// while blocks already read are kept.
void edid_cea_info(CeaInfo& info, const uint8_t* block) {
    info = CeaInfo{};
    info.revision = block[1];
    info.flags = block[3];
    const size_t d = block[2];
    if (info.revision < 3) {
        info.legacyTimingCount = d < kDataStart ? 0 : static_cast<uint32_t>((d - kDataStart) / 8);
    } else if (d >= 5) {
        // Data blocks live between offset 4 and the first timing, never past
        // the block's last data byte whatever d claims.
        const size_t end = std::min(d, kChecksumOffset);
        size_t i = kDataStart;
        while (i < end) {
            const uint8_t header = block[i];
            const size_t length = header & 0x1F;
            if (i + length >= end) {
                KLOG_ERROR("inconsistency in CEA datablock");
                break;
            }
            info.dataBlocks.emplace_back(block + i, block + i + length + 1);
            // Tag 3 in header bits 5-7 with a payload beginning 03 0C 00, the layout of
            // kMinimalHdmiVsdb, marks an existing HDMI vendor block.
            if ((header & 0xE0) == 0x60 && length >= 3 && block[i + 1] == 0x03 && block[i + 2] == 0x0C &&
                block[i + 3] == 0x00) {
                info.hasHdmiVsdb = true;
            }
            i += length + 1;
        }
    }
    // d = 0 (and 1 to 3) means there is no timing area at all. The list ends
    // at a pixel clock of 0 (both bytes): a clock whose low or high byte
    // alone is 0 (0x3A00) is a timing the patched block must keep.
    for (size_t s = d;
         s >= kDataStart && s + kDtdSize <= kChecksumOffset && (block[s] != 0 || block[s + 1] != 0);
         s += kDtdSize) {
        // Each timing is copied whole, so WriteCeaBlock writes it back unchanged. The bound s + 18
        // <= 127 keeps the last timing clear of the checksum byte.
        std::array<uint8_t, 18> dtd;
        std::memcpy(dtd.data(), block + s, kDtdSize);
        info.dtds.push_back(dtd);
    }
}

// Charges 18 bytes per timing and header-plus-payload bytes per data block against the 123 bytes
// from offset 4 up to the checksum. Example: two timings and one block with length 4 use 36 + 5 =
// 41 bytes, leaving 82. An overcount returns 0 instead of wrapping.
unsigned freespace(const CeaInfo& info) {
    unsigned used = static_cast<unsigned>(kDtdSize * info.dtds.size());
    for (const auto& blockBytes : info.dataBlocks) used += (blockBytes[0] & 0x1F) + 1;
    if (used <= kMaxPayload) {
        return kMaxPayload - used;
    }
    KLOG_ERROR("EDID: inconsistency, computed data length {} > max == {}", used, kMaxPayload);
    return 0;
}

// Returns -1 when a revision up to 2 carries legacy 8-byte timings. Otherwise the revision is
// raised to 3 before the space check, so a -2 from the insert still leaves revision 3.
int maybe_promote(CeaInfo& info) {
    if (info.revision <= 2) {
        if (info.legacyTimingCount != 0) {
            KLOG_ERROR("CEA has apparently {} 8-byte timings, not promoting v{} to v3",
                       info.legacyTimingCount, info.revision);
            return -1;
        }
        info.revision = 3;
    }
    return insert_vendor_hdmi_minimal(info);
}

int insert_vendor_hdmi_minimal(CeaInfo& info) {
    const unsigned free = freespace(info);
    // Needs room for all 6 bytes of kMinimalHdmiVsdb, hence free > 5.
    if (free > 5) {
        info.hdmiVsdb = kMinimalHdmiVsdb;
        info.dataBlocks.emplace_back(info.hdmiVsdb.begin(), info.hdmiVsdb.end());
        info.hasHdmiVsdb = true;
        return 0;
    }
    KLOG_ERROR("EDID: not enough space ({} < {}) for an HDMI Vendor DataBlock", free,
               kMinimalHdmiVsdb.size());
    return -2;
}

// Rebuilds the block from scratch: tag, revision and flags, then data blocks from offset 4 in list
// order, then timings. block[2] grows with each data block and ends as the timing offset. Sizes
// come from each header byte, not from the vector length. The checksum is taken last, once every
// other byte is final.
void WriteCeaBlock(const CeaInfo& info, uint8_t* block) {
    std::memset(block + 1, 0, kBlockSize - 1);
    block[0] = 0x02;
    block[1] = info.revision;
    block[2] = static_cast<uint8_t>(kDataStart);
    block[3] = info.flags;
    for (const auto& blockBytes : info.dataBlocks) {
        const size_t size = (blockBytes[0] & 0x1F) + 1;
        std::memcpy(block + block[2], blockBytes.data(), size);
        block[2] = static_cast<uint8_t>(block[2] + size);
    }
    size_t offset = block[2];
    for (const auto& dtd : info.dtds) {
        std::memcpy(block + offset, dtd.data(), kDtdSize);
        offset += kDtdSize;
    }
    block[kChecksumOffset] = ChecksumFor(block);
}

int32_t Patch(const uint8_t* edid, uint64_t length, std::vector<uint8_t>& patched) {
    using namespace EdidErrors;
    patched.clear();
    if (length == 0) {
        KLOG_ERROR("zero-sized EDID");
        return EDID_INVALID;
    }
    if (length % kBlockSize != 0) {
        KLOG_ERROR("wrong size {} not integer multiple of 128", length);
        return EDID_INVALID;
    }
    std::vector<uint8_t> image(edid, edid + length);
    static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (std::memcmp(image.data(), kHeader, sizeof(kHeader)) != 0) {
        KLOG_ERROR("Wrong EDID magic {:02x}{:02x}{:02x}{:02x}/{:02x}{:02x}{:02x}{:02x}", image[0], image[1],
                   image[2], image[3], image[4], image[5], image[6], image[7]);
        return EDID_INVALID;
    }
    // Byte 126 must equal the number of blocks after the base block; 256 bytes need 1.
    const uint64_t extensionCount = image[126];
    if (extensionCount != length / kBlockSize - 1) {
        KLOG_ERROR("EDID declared inconsistent number of extension blocks {}", extensionCount);
        return EDID_INVALID;
    }
    if (ChecksumFor(image.data()) != image[kChecksumOffset]) {
        KLOG_ERROR("EDID declared wrong checksum {:02x} != {:02x}", image[kChecksumOffset],
                   ChecksumFor(image.data()));
        return EDID_INVALID;
    }

    CeaInfo info;
    size_t ceaPosition = 0;
    bool audio = false;
    bool vsdb = false;
    // Non-CEA extensions are skipped. A bad checksum, a revision mismatch, revision 4 or above, or
    // a second CEA block stops the patch.
    for (size_t i = 1; i <= extensionCount; ++i) {
        const uint8_t* block = image.data() + kBlockSize * i;
        if (block[0] != 0x02) {
            KLOG_ERROR("Ignoring non-CEA EDID extension (tag 0x{:02x})", block[0]);
            continue;
        }
        if (ChecksumFor(block) != block[kChecksumOffset]) {
            KLOG_ERROR("CEA {} declared wrong checksum {:02x} != {:02x}", i, block[kChecksumOffset],
                       ChecksumFor(block));
            return EDID_INVALID;
        }
        if (ceaPosition != 0 && info.revision != block[1]) {
            KLOG_ERROR("Ignoring EDID with CEA blocks of different versions {} and {}", info.revision,
                       block[1]);
            return EDID_INVALID;
        }
        if (block[1] >= 4) {
            KLOG_ERROR("CEA block version unsupported ({})", block[1]);
            return EDID_PATCH_ERROR;
        }
        if (ceaPosition != 0) {
            KLOG_ERROR("Ignoring multiple-CEA-extension EDID");
            return EDID_INVALID;
        }
        edid_cea_info(info, block);
        ceaPosition = i;
        // Bit 6 of the flags byte declares basic audio.
        audio = (info.flags & 0x40) != 0;
        vsdb = info.hasHdmiVsdb;
    }

    uint64_t outputLength = length;
    // With no extensions at all, byte 126 becomes 1 and the base checksum is recomputed before the
    // zero-filled block is appended. Its flags start at 0, so audio and vsdb are both false and
    // the new block is always written.
    if (ceaPosition == 0) {
        if (extensionCount != 0) {
            KLOG_ERROR("Ignoring EDID with extensions but no CEA");
            return EDID_PATCH_ERROR;
        }
        if (length > kMaxLengthForNewBlock) {
            KLOG_ERROR("EDID too large to add a CEA extension");
            return EDID_PATCH_ERROR;
        }
        info = CeaInfo{};
        info.revision = 3;
        ceaPosition = 1;
        image[126] = 1;
        image[kChecksumOffset] = ChecksumFor(image.data());
        image.resize(length + kBlockSize, 0);
        outputLength = length + kBlockSize;
    }

    // Nothing to change, so the copy of the input is returned with result 0.
    if (audio && vsdb) {
        patched = std::move(image);
        return 0;
    }
    if (!audio) {
        info.flags |= 0x40;
    }
    // Only -2 (no space) leads to dropping the last timing. By then the revision is already 3, so
    // the retry only attempts the insert again, with 18 more bytes free.
    bool droppedTiming = false;
    if (!vsdb) {
        int result = maybe_promote(info);
        if (result == -1) {
            return EDID_PATCH_ERROR;
        }
        if (result == -2) {
            if (info.dtds.empty()) {
                return EDID_PATCH_ERROR;
            }
            info.dtds.pop_back();
            // The low nibble of the flags counts native timings; it may not
            // claim the timing that was just dropped.
            const uint8_t native = std::min<size_t>(info.flags & 0x0F, info.dtds.size());
            // Example: flags 0x43 with 2 timings left become 0x42.
            info.flags = static_cast<uint8_t>((info.flags & 0xF0) | native);
            if (maybe_promote(info) != 0) {
                return EDID_PATCH_ERROR;
            }
            droppedTiming = true;
        }
    }
    WriteCeaBlock(info, image.data() + kBlockSize * ceaPosition);
    patched = std::move(image);
    // The length includes any appended block; a negative value tells the caller that a timing was
    // dropped.
    const int32_t n = static_cast<int32_t>(outputLength);
    return droppedTiming ? -n : n;
}
