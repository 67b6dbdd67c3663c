// CEA-861 and DisplayID v1.3 extension blocks, and the operations that look
// across every timing list of the parser.
//
// Every offset is bounded by the 128-byte block being decoded: a data block,
// descriptor or timing that would run past the block's last data byte (127 is
// the checksum) ends the loop that reads it, so a malformed block can never
// make the parser read its neighbour or past the end of the data.
#include <algorithm>
#include <cmath>

#include "edid/cea_video_format_table.h"
#include "edid/edid_parser.h"

namespace {

constexpr size_t kBlockSize = 128;
// The last byte of each block is its checksum, so data may use offsets up to 126.
constexpr size_t kChecksumOffset = 127;
constexpr size_t kDetailedTimingSize = 18;

// Packs a 3-byte Short Audio Descriptor: the bytes go in bits 0-23, and the low three bits of the
// first byte plus one go in bits 24-31. Example: a first byte of 0x09 gives 0x09 & 7 = 1, so 2
// channels.
uint32_t PackAudioDescriptor(const uint8_t* sad) {
    return static_cast<uint32_t>(sad[0]) | (static_cast<uint32_t>(sad[1]) << 8) |
           (static_cast<uint32_t>(sad[2]) << 16) | (static_cast<uint32_t>((sad[0] & 0x07) + 1) << 24);
}

// Decodes a CEA-861 extension. The data blocks run from byte 4 up to the offset d in byte 2, and
// the detailed timings that follow are appended to extendedTimings.
CeaExtensionBlock DecodeCeaBlock(const uint8_t* block, std::vector<EdidDetailedTiming>& extendedTimings) {
    CeaExtensionBlock cea;
    std::copy(block, block + 4, cea.header.begin());
    const size_t d = block[2];
    size_t end = 4;  // empty collection for d = 1..4 and d >= 128
    // d = 0 lets the data blocks run up to the checksum, and d from 5 to 127 ends them at d. A
    // data block that starts before end may still run past it; only the checksum is a hard limit.
    if (d == 0) {
        end = kChecksumOffset;
    } else if (d > 4 && d < kBlockSize) {
        end = d;
    }

    size_t offset = 4;
    bool overrun = false;
    while (offset < end) {
        const uint8_t header = block[offset];
        const uint8_t tag = header >> 5;
        const size_t length = header & 0x1F;
        // A header with length 0 ends the data block list.
        if (length == 0) {
            break;
        }
        // Example: at offset 120, a length of 7 needs bytes 121-127 and so touches the checksum;
        // reading stops and the detailed timings are skipped.
        if (offset + 1 + length > kChecksumOffset) {
            overrun = true;
            break;
        }
        const uint8_t* payload = block + offset + 1;
        cea.dataBlockTags.push_back(tag);
        switch (tag) {
            case 1:
                cea.presentBlocks |= kCeaAudioBlockSeen;
                // Only whole 3-byte descriptors are read; a trailing 1 or 2 bytes are dropped.
                for (size_t i = 0; i + 3 <= length; i += 3) {
                    cea.audioDescriptors.push_back(PackAudioDescriptor(payload + i));
                }
                break;
            case 2:
                cea.presentBlocks |= kCeaVideoBlockSeen;
                for (size_t i = 0; i < length; ++i) {
                    // Bytes 193-253 are 8-bit VICs without a native bit
                    // (formats beyond our table, listed by HDMI 2.1 sets);
                    // every other byte is a 7-bit VIC and the native bit.
                    const uint8_t b = payload[i];
                    const bool eightBitVic = b >= 193 && b <= 253;
                    const uint8_t vic = eightBitVic ? b : static_cast<uint8_t>(b & 0x7F);
                    // VICs at or past the table size are skipped, so videoFormats can have fewer
                    // entries than the block has bytes.
                    if (vic < kCeaVideoFormatCount) {
                        CeaVideoFormat format;
                        static_cast<CeaVideoFormatTiming&>(format) = CeaVideoFormatTable[vic];
                        format.native = b >> 7;
                        cea.videoFormats.push_back(format);
                    }
                }
                break;
            case 3: {
                cea.presentBlocks |= kCeaVendorBlockSeen;
                CeaVendorSpecificBlock vsdb;
                vsdb.length = static_cast<uint8_t>(length);
                // Bytes past length stay 0 in the payload array.
                std::copy(payload, payload + length, vsdb.payload.begin());
                cea.vendorSpecificBlocks.push_back(vsdb);
                break;
            }
            case 4:
                // A short block leaves the missing allocation bytes at zero
                // instead of taking them from whatever follows it.
                cea.presentBlocks |= kCeaSpeakerBlockSeen;
                cea.speakerAllocation = {};
                std::copy(payload, payload + std::min<size_t>(length, 3), cea.speakerAllocation.begin());
                break;
            default:
                break;
        }
        offset += length + 1;
    }

    // Detailed timings are read only when d is set and the data blocks ended without overrun. They
    // start where the data block loop stopped, which is not necessarily d.
    if (d != 0 && !overrun) {
        // The list ends at a pixel clock of 0 (both bytes): a clock whose
        // low byte is 0 (0x3A00) is a timing like any other.
        while (offset + kDetailedTimingSize <= kChecksumOffset && (block[offset] != 0 || block[offset + 1] != 0)) {
            extendedTimings.push_back(DecodeDetailedTiming(block + offset));
            offset += kDetailedTimingSize;
        }
    }
    return cea;
}

// Reads a little-endian 16-bit field stored minus one. Example: bytes 0x7F 0x07 give 0x077F + 1 =
// 1920.
int32_t Le16Plus1(const uint8_t* p) {
    return (p[0] | (p[1] << 8)) + 1;
}

DisplayIdTypeITiming DecodeTypeITiming(const uint8_t* t) {
    DisplayIdTypeITiming timing;
    // Example: a stored 0x003A01 (14849) gives (14849 + 1) × 10000 Hz = 148.5 MHz.
    timing.pixelClockHz = ((t[0] | (t[1] << 8) | (t[2] << 16)) + 1) * 10000.0;
    timing.preferred = t[3] >> 7;
    timing.stereoSupport = (t[3] >> 5) & 0x03;
    timing.interlaced = (t[3] >> 4) & 0x01;
    timing.aspectRatioCode = t[3] & 0x0F;
    timing.hActive = Le16Plus1(t + 4);
    timing.hBlanking = Le16Plus1(t + 6);
    timing.hSyncOffset = (t[8] | ((t[9] & 0x7F) << 8)) + 1;
    timing.hSyncPositive = t[9] >> 7;
    timing.hSyncWidth = Le16Plus1(t + 10);
    timing.vActive = Le16Plus1(t + 12);
    timing.vBlanking = Le16Plus1(t + 14);
    timing.vSyncOffset = (t[16] | ((t[17] & 0x7F) << 8)) + 1;
    timing.vSyncPositive = t[17] >> 7;
    timing.vSyncWidth = Le16Plus1(t + 18);
    // Example: 148.5 MHz divided by (1080 + 45) × (1920 + 280) = 2,475,000 pixels gives 60 Hz.
    timing.refreshRate = timing.pixelClockHz / (static_cast<double>(timing.vActive + timing.vBlanking) *
                                                static_cast<double>(timing.hActive + timing.hBlanking));
    return timing;
}

// Decodes a DisplayID section: the header bytes, then data blocks, each with a 3-byte header of
// tag, revision and payload length. The decoded parts are keyed by their position in the section.
DisplayIdBlock DecodeDisplayIdBlock(const uint8_t* block) {
    DisplayIdBlock did;
    did.tag = block[0];
    std::copy(block + 1, block + 5, did.sectionHeader.begin());
    // The section may not claim more than its block holds.
    const size_t sectionEnd = std::min<size_t>(5 + block[2], kChecksumOffset);

    // Data blocks follow each other up to the section end; a block may have
    // an empty payload. The zero filler after the last block starts with a
    // tag and a length of 0, which no data block has.
    size_t offset = 5;
    uint32_t index = 0;
    // Example: block[2] = 121 gives a section end of min(126, 127) = 126.
    while (offset + 3 <= sectionEnd && (block[offset] != 0 || block[offset + 2] != 0)) {
        const uint8_t tag = block[offset];
        const size_t length = block[offset + 2];
        did.dataBlocks[index] = tag | (block[offset + 1] << 8) | (static_cast<uint32_t>(length) << 16);
        const uint8_t* payload = block + offset + 3;
        // A length that claims more than the section holds is clipped for decoding. dataBlocks
        // still records the claimed length, and offset still jumps by it, which ends the loop.
        const size_t available = std::min(length, sectionEnd - (offset + 3));
        if (tag == 0x03) {
            std::vector<DisplayIdTypeITiming> timings;
            // Only whole 20-byte timings are decoded and any remainder is ignored; a block with
            // none gets no typeITimings entry.
            for (size_t i = 0; i + 20 <= available; i += 20) {
                timings.push_back(DecodeTypeITiming(payload + i));
            }
            if (!timings.empty()) {
                did.typeITimings[index] = std::move(timings);
            }
        } else if (tag == 0x7F) {
            DisplayIdVendorBlock vendor;
            if (available >= 3) {
                vendor.ieeeId01 = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
                vendor.ieeeId2 = payload[2];
                vendor.payload.assign(payload + 3, payload + available);
            }
            // Every vendor block gets an entry, which is empty when its payload is shorter than
            // the IEEE identifier.
            did.vendorBlocks[index] = std::move(vendor);
        } else if (tag == 0x81) {
            // Walks the CTA data blocks inside the payload until a zero length or the end is
            // reached. Only the first audio block (tag 1) in each DisplayID data block is kept.
            size_t pos = 0;
            while (pos < available && (payload[pos] & 0x1F) != 0) {
                const uint8_t header = payload[pos];
                const size_t ctaLength = header & 0x1F;
                if ((header >> 5) == 1 && did.ctaAudioBlocks.count(index) == 0) {
                    DisplayIdCtaBlock cta;
                    cta.header = header;
                    // Descriptors are read only from the bytes actually present, even if ctaLength
                    // claims more.
                    const size_t ctaAvailable = std::min(ctaLength, available - pos - 1);
                    for (size_t i = 0; i + 3 <= ctaAvailable; i += 3) {
                        cta.audioDescriptors.push_back(PackAudioDescriptor(payload + pos + 1 + i));
                    }
                    did.ctaAudioBlocks[index] = std::move(cta);
                }
                pos += ctaLength + 1;
            }
        }
        offset += length + 3;
        ++index;
    }
    // offset can lie past the block when the last length overshot; in that case no stop byte is
    // read.
    did.stopByteNonZero = offset < kBlockSize && block[offset] != 0;
    return did;
}

}  // namespace

// Decodes each declared extension that is present in the bytes, chosen by tag: 0x02 for CEA and
// 0x70 for DisplayID. Blocks with other tags are skipped but still advance j.
void EdidParser::ParseExtensions() {
    EdidData& e = *data_;
    const size_t size = e.bytes.size();
    // With at most one block there are no extensions, and undeclaredExtensionCount is not touched.
    if (size <= kBlockSize) {
        e.extensions.extensionCount = 0;
        return;
    }
    e.extensions.extensionCount = e.bytes[126];
    for (size_t j = 0; j < e.extensions.extensionCount; ++j) {
        // Stops at the first declared block that the bytes lack. Example: 300 bytes hold only
        // block 1 (256 ≤ 300 < 384), so the loop breaks at j = 1.
        if (size < kBlockSize * (j + 2)) {
            break;
        }
        const uint8_t* block = e.bytes.data() + kBlockSize * (j + 1);
        if (block[0] == 0x02) {
            e.extensions.ceaBlocks.push_back(DecodeCeaBlock(block, e.extendedTimings));
        } else if (block[0] == 0x70) {
            e.extensions.displayIdBlocks.push_back(DecodeDisplayIdBlock(block));
        }
    }
    // Example: 640 bytes make 5 whole blocks, so with an extensionCount of 2 the 2 trailing blocks
    // are counted as undeclared.
    const int wholeBlocks = static_cast<uint8_t>(size / kBlockSize);
    if (wholeBlocks - 1 > e.extensions.extensionCount) {
        e.undeclaredExtensionCount = static_cast<uint8_t>(wholeBlocks - 1 - e.extensions.extensionCount);
    }
}

EdidExtensions EdidParser::GetExtensions() const {
    return data_->extensions;
}
uint8_t EdidParser::GetUndeclaredExtensionCount() const {
    return data_->undeclaredExtensionCount;
}
bool EdidParser::HasExtensions() const {
    return data_->extensions.extensionCount != 0;
}

// Returns an empty list for an out-of-range index or for an extension without a video data block.
std::vector<CeaVideoFormat> EdidParser::GetCeaVideoFormats(unsigned blockIndex) const {
    const auto& blocks = data_->extensions.ceaBlocks;
    if (blockIndex >= blocks.size() || !(blocks[blockIndex].presentBlocks & kCeaVideoBlockSeen)) {
        return {};
    }
    return blocks[blockIndex].videoFormats;
}

std::vector<uint32_t> EdidParser::GetCeaAudioDescriptors(unsigned blockIndex) const {
    const auto& blocks = data_->extensions.ceaBlocks;
    if (blockIndex >= blocks.size() || !(blocks[blockIndex].presentBlocks & kCeaAudioBlockSeen)) {
        return {};
    }
    return blocks[blockIndex].audioDescriptors;
}

bool EdidParser::HasDetailedTimings() const {
    if (!data_->nativeTimings.empty() || !data_->extendedTimings.empty()) {
        return true;
    }
    for (const auto& block : data_->extensions.displayIdBlocks) {
        for (const auto& [index, timings] : block.typeITimings) {
            if (!timings.empty()) {
                return true;
            }
        }
    }
    return false;
}

std::vector<DisplayMode> EdidParser::GetDisplayIdModes() const {
    std::vector<DisplayMode> modes;
    for (const auto& block : data_->extensions.displayIdBlocks) {
        for (const auto& [index, timings] : block.typeITimings) {
            for (const auto& t : timings) {
                modes.emplace_back(static_cast<uint32_t>(t.hActive), static_cast<uint32_t>(t.vActive), 2,
                                   t.refreshRate);
            }
        }
    }
    return modes;
}

bool EdidParser::MatchRefreshRate(DisplayMode& mode, double tolerance) const {
    auto matches = [&](int64_t width, int64_t height, double rate) {
        // Sizes are compared as int64_t, so the unsigned mode sizes and the signed table sizes
        // compare by value.
        if (width == mode.width && height == mode.height && std::fabs(rate - mode.frequency) < tolerance) {
            mode.frequency = rate;
            return true;
        }
        return false;
    };
    for (const auto* list : {&data_->standardTimings, &data_->establishedTimings}) {
        for (const auto& t : *list) {
            if (matches(t.width, t.height, static_cast<double>(t.refreshRate))) {
                return true;
            }
        }
    }
    for (const auto* list : {&data_->nativeTimings, &data_->extendedTimings}) {
        for (const auto& t : *list) {
            if (matches(t.hActive, t.vActive, t.refreshRate)) {
                return true;
            }
        }
    }
    for (const auto& block : data_->extensions.ceaBlocks) {
        for (const auto& f : block.videoFormats) {
            if (matches(f.hActive, f.vActive, f.vFrequencyHz)) {
                return true;
            }
        }
    }
    for (const auto& block : data_->extensions.displayIdBlocks) {
        for (const auto& [index, timings] : block.typeITimings) {
            for (const auto& t : timings) {
                if (matches(t.hActive, t.vActive, t.refreshRate)) {
                    return true;
                }
            }
        }
    }
    return false;
}
