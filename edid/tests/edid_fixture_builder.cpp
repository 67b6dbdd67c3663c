/*
 * Writes byte-exact EDID base blocks, CEA extension blocks and DisplayID sections into 128-byte
 * vectors that tests feed to the parser. Field encoders for timings, descriptors and data blocks
 * return small byte arrays. The block types copy those arrays to fixed offsets. BaseBlock keeps
 * its bytes in `b`, and each setter overwrites one field and returns the builder so calls chain.
 * Checksums are written only by Build, SetChecksum or Join, so a built vector that is edited
 * afterwards needs SetChecksum again. Overrides on CeaBlock, DisplayIdSection and Join let a test
 * store an offset, length or count that disagrees with the content.
 */
#include "edid_fixture_builder.h"

#include <algorithm>
#include <stdexcept>

namespace edid_fixture {

// The defaults of Timing already describe 1920x1080 with a 148.5 MHz clock, so a value-initialised
// Timing is the whole preset.
Timing Timing1080p60() {
    return Timing{};
}

// Width and height in mm and the flags keep the Timing defaults (598x336, 0x1E).
Timing Timing720p60() {
    Timing t;
    t.pixelClockKHz = 74250;
    t.hActive = 1280, t.hBlanking = 370, t.hSyncOffset = 110, t.hSyncWidth = 40;
    t.vActive = 720, t.vBlanking = 30, t.vSyncOffset = 5, t.vSyncWidth = 5;
    return t;
}

Timing Timing2560x1440p60() {
    Timing t;
    t.pixelClockKHz = 241500;
    t.hActive = 2560, t.hBlanking = 160, t.hSyncOffset = 48, t.hSyncWidth = 32;
    t.vActive = 1440, t.vBlanking = 41, t.vSyncOffset = 3, t.vSyncWidth = 5;
    t.widthMm = 597, t.heightMm = 336;
    return t;
}

// The clock is stored in 10 kHz units, low byte first. Each 12-bit size keeps its low byte in its
// own slot and its top nibble in a byte shared with a partner field. Example: 148500 kHz becomes
// 14850 = 0x3A02, giving bytes 02 3A. hActive 1920 = 0x780 and hBlanking 280 = 0x118 give byte 4 =
// 0x71. Bytes 15 and 16 stay zero.
Descriptor DetailedTiming(const Timing& t) {
    Descriptor d{};
    const int clock = t.pixelClockKHz / 10;
    d[0] = clock & 0xFF;
    d[1] = clock >> 8;
    d[2] = t.hActive & 0xFF;
    d[3] = t.hBlanking & 0xFF;
    d[4] = static_cast<uint8_t>(((t.hActive >> 8) << 4) | (t.hBlanking >> 8));
    d[5] = t.vActive & 0xFF;
    d[6] = t.vBlanking & 0xFF;
    d[7] = static_cast<uint8_t>(((t.vActive >> 8) << 4) | (t.vBlanking >> 8));
    d[8] = t.hSyncOffset & 0xFF;
    d[9] = t.hSyncWidth & 0xFF;
    // The vertical sync fields are 6 bits wide: their low nibbles go here and bits 5-4 go to byte
    // 11, next to the top two bits of the 10-bit horizontal sync fields.
    d[10] = static_cast<uint8_t>(((t.vSyncOffset & 0x0F) << 4) | (t.vSyncWidth & 0x0F));
    d[11] = static_cast<uint8_t>(((t.hSyncOffset >> 8) << 6) | ((t.hSyncWidth >> 8) << 4) |
                                 ((t.vSyncOffset >> 4) << 2) | (t.vSyncWidth >> 4));
    d[12] = t.widthMm & 0xFF;
    d[13] = t.heightMm & 0xFF;
    d[14] = static_cast<uint8_t>(((t.widthMm >> 8) << 4) | (t.heightMm >> 8));
    d[17] = t.flags;
    return d;
}

// Bytes 0-2 and 4 stay zero. Text longer than 13 bytes is cut with no line feed, and exactly 13
// bytes also gets none. Example: "ABC" gives 41 42 43 0A followed by nine 0x20.
Descriptor TextDescriptor(uint8_t tag, std::string_view text) {
    Descriptor d{};
    d[3] = tag;
    size_t i = 0;
    for (; i < text.size() && i < 13; ++i) d[5 + i] = static_cast<uint8_t>(text[i]);
    if (i < 13) d[5 + i++] = 0x0A;
    for (; i < 13; ++i) d[5 + i] = 0x20;
    return d;
}

Descriptor RangeLimits(uint8_t offsets, uint8_t minV, uint8_t maxV, uint8_t minH, uint8_t maxH,
                       uint8_t maxClockTenMHz) {
    Descriptor d{};
    d[3] = 0xFD;
    d[4] = offsets;
    d[5] = minV, d[6] = maxV, d[7] = minH, d[8] = maxH, d[9] = maxClockTenMHz;
    d[10] = 0x00;  // default GTF
    // Bytes 11-17 use the same line-feed-then-spaces padding as the text descriptors.
    d[11] = 0x0A;
    for (int i = 12; i < 18; ++i) d[i] = 0x20;
    return d;
}

// Only the tag and the 13 payload bytes (5-17) are set; bytes 0-2 and 4 stay zero.
Descriptor TagDescriptor(uint8_t tag, uint8_t fill) {
    Descriptor d{};
    d[3] = tag;
    for (int i = 5; i < 18; ++i) d[i] = fill;
    return d;
}

// Makes all 128 bytes sum to zero mod 256. Example: if bytes 0-126 sum to 0x34, byte 127 becomes
// 0xCC. A sum of 0 gives 0x100, which the cast turns into 0.
void SetChecksum(uint8_t* block) {
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + block[i]);
    block[127] = static_cast<uint8_t>(0x100 - sum);
}

// The constructor runs the same setters a test would, so defaults and overrides share one
// encoding. Byte 126 and the checksum byte stay 0 until changed or built.
BaseBlock::BaseBlock() : b(128, 0) {
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, b.begin());
    Manufacturer("DEL").Product(0xA0E1).Serial(0x01020304).Date(10, 30).Version(1, 4);
    Input(0xA5).SizeCm(60, 34);
    b[23] = 0x78;  // gamma 2.2
    b[24] = 0x3A;  // active off, RGB 4:4:4 + YCrCb, preferred timing native
    const uint8_t chroma[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
    std::copy(chroma, chroma + 10, b.begin() + 25);
    // Standard({}) fills all eight slots with 01 01. Descriptor slot one gets the 1080p60 timing
    // and slots two to four get tag 0x10 descriptors.
    Established(0, 0, 0).Standard({});
    Descriptors(
        {DetailedTiming(Timing1080p60()), TagDescriptor(0x10), TagDescriptor(0x10), TagDescriptor(0x10)});
}

// Each letter minus 0x40 becomes a 5-bit value, packed and stored high byte first; the string must
// have at least three characters. Example: "DEL" gives 4, 5, 12, so 0x10AC and bytes 10 AC.
BaseBlock& BaseBlock::Manufacturer(std::string_view l) {
    const uint16_t id = static_cast<uint16_t>(((l[0] - 0x40) << 10) | ((l[1] - 0x40) << 5) | (l[2] - 0x40));
    b[8] = id >> 8;
    b[9] = id & 0xFF;
    return *this;
}
// The code is stored low byte first: 0xA0E1 gives E1 A0.
BaseBlock& BaseBlock::Product(uint16_t code) {
    b[10] = code & 0xFF;
    b[11] = code >> 8;
    return *this;
}
// The serial is stored low byte first: 0x01020304 gives 04 03 02 01.
BaseBlock& BaseBlock::Serial(uint32_t s) {
    for (int i = 0; i < 4; ++i) b[12 + i] = (s >> (8 * i)) & 0xFF;
    return *this;
}
BaseBlock& BaseBlock::Date(uint8_t week, uint8_t year) {
    b[16] = week;
    b[17] = year;
    return *this;
}
BaseBlock& BaseBlock::Version(uint8_t version, uint8_t revision) {
    b[18] = version;
    b[19] = revision;
    return *this;
}
BaseBlock& BaseBlock::Input(uint8_t input) {
    b[20] = input;
    return *this;
}
BaseBlock& BaseBlock::SizeCm(uint8_t h, uint8_t v) {
    b[21] = h;
    b[22] = v;
    return *this;
}
BaseBlock& BaseBlock::Established(uint8_t b35, uint8_t b36, uint8_t b37) {
    b[35] = b35, b[36] = b36, b[37] = b37;
    return *this;
}
// Only the first eight pairs are used; any extra entries are ignored.
BaseBlock& BaseBlock::Standard(const std::vector<std::pair<uint8_t, uint8_t>>& slots) {
    for (size_t i = 0; i < 8; ++i) {
        b[38 + 2 * i] = i < slots.size() ? slots[i].first : 0x01;
        b[39 + 2 * i] = i < slots.size() ? slots[i].second : 0x01;
    }
    return *this;
}
// The four slots start at bytes 54, 72, 90 and 108.
BaseBlock& BaseBlock::Descriptors(const std::array<Descriptor, 4>& descriptors) {
    for (size_t i = 0; i < 4; ++i)
        std::copy(descriptors[i].begin(), descriptors[i].end(), b.begin() + 54 + 18 * i);
    return *this;
}
BaseBlock& BaseBlock::ExtensionCount(uint8_t count) {
    b[126] = count;
    return *this;
}
// Works on a copy, so the builder can be changed and built again.
Bytes BaseBlock::Build() const {
    Bytes out = b;
    SetChecksum(out.data());
    return out;
}

// The header byte holds the tag in bits 7-5 and the payload length in bits 4-0, hence the 31-byte
// limit. Example: tag 2 with four SVDs gives 0x44.
Bytes DataBlock(uint8_t tag, const Bytes& payload) {
    if (payload.size() > 31) throw std::invalid_argument("data block payload too long");
    Bytes out{static_cast<uint8_t>((tag << 5) | payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes VideoDataBlock(const std::vector<uint8_t>& svds) {
    return DataBlock(2, svds);
}

Bytes AudioDataBlock(const std::vector<std::array<uint8_t, 3>>& sads) {
    Bytes payload;
    for (const auto& sad : sads) payload.insert(payload.end(), sad.begin(), sad.end());
    return DataBlock(1, payload);
}

// The OUI is written low byte first, unlike DisplayIdVendorDataBlock.
Bytes VendorDataBlock(uint32_t oui, const Bytes& rest) {
    Bytes payload{static_cast<uint8_t>(oui & 0xFF), static_cast<uint8_t>((oui >> 8) & 0xFF),
                  static_cast<uint8_t>(oui >> 16)};
    payload.insert(payload.end(), rest.begin(), rest.end());
    return DataBlock(3, payload);
}

// The three allocation bytes give header 0x83.
Bytes SpeakerDataBlock(std::array<uint8_t, 3> allocation) {
    return DataBlock(4, Bytes(allocation.begin(), allocation.end()));
}

// Bytes 0-3 hold tag 0x02, the revision, the DTD offset and the flags. Data blocks start at byte 4
// and the DTDs follow them; both checks stop before byte 127, which is kept for the checksum.
Bytes CeaBlock::Build() const {
    Bytes out(128, 0);
    out[0] = 0x02;
    out[1] = revision;
    out[3] = flags;
    size_t offset = 4;
    for (const auto& block : dataBlocks) {
        if (offset + block.size() > 127) throw std::invalid_argument("CEA data blocks overflow");
        std::copy(block.begin(), block.end(), out.begin() + offset);
        offset += block.size();
    }
    // Byte 2 is set after the data blocks are placed, so it points at the first DTD. Example: one
    // 5-byte block gives 9, and no blocks gives 4.
    out[2] = static_cast<uint8_t>(dtdOffsetOverride >= 0 ? dtdOffsetOverride : offset);
    for (const auto& t : timings) {
        if (offset + 18 > 127) throw std::invalid_argument("CEA timings overflow");
        std::copy(t.begin(), t.end(), out.begin() + offset);
        offset += 18;
    }
    SetChecksum(out.data());
    return out;
}

namespace {
// Appends the low `bytes` bytes of value, least significant first.
void PutLe(Bytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back((value >> (8 * i)) & 0xFF);
}
}  // namespace

// The header is tag 0x03, revision 0 and 20 payload bytes per timing. Each timing is a 3-byte
// clock in 10 kHz units minus one, an options byte (bit 7 preferred, aspect code below), then
// eight 2-byte fields, each minus one. Example: 1080p60 gives clock 14849 and hActive 1919.
Bytes DisplayIdTypeIDataBlock(const std::vector<TypeITiming>& timings) {
    Bytes out{0x03, 0x00, static_cast<uint8_t>(20 * timings.size())};
    for (const auto& ti : timings) {
        const Timing& t = ti.t;
        PutLe(out, t.pixelClockKHz / 10 - 1, 3);
        out.push_back(static_cast<uint8_t>((ti.preferred ? 0x80 : 0) | ti.aspectCode));
        PutLe(out, t.hActive - 1, 2);
        PutLe(out, t.hBlanking - 1, 2);
        // Bit 15 of each sync offset holds polarity: flags bit 1 for horizontal, and flags bit 2
        // for vertical below.
        PutLe(out, (t.hSyncOffset - 1) | ((t.flags & 0x02) ? 0x8000 : 0), 2);
        PutLe(out, t.hSyncWidth - 1, 2);
        PutLe(out, t.vActive - 1, 2);
        PutLe(out, t.vBlanking - 1, 2);
        PutLe(out, (t.vSyncOffset - 1) | ((t.flags & 0x04) ? 0x8000 : 0), 2);
        PutLe(out, t.vSyncWidth - 1, 2);
    }
    return out;
}

Bytes DisplayIdVendorDataBlock(uint32_t oui, const Bytes& payload) {
    // The IEEE identifier is stored most significant byte first here.
    Bytes out{0x7F,
              0x00,
              static_cast<uint8_t>(3 + payload.size()),
              static_cast<uint8_t>(oui >> 16),
              static_cast<uint8_t>((oui >> 8) & 0xFF),
              static_cast<uint8_t>(oui & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Joins finished CTA data blocks, headers included, into one payload behind tag 0x81.
Bytes DisplayIdCtaDataBlock(const std::vector<Bytes>& ctaDataBlocks) {
    Bytes payload;
    for (const auto& b : ctaDataBlocks) payload.insert(payload.end(), b.begin(), b.end());
    Bytes out{0x81, 0x00, static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Byte 0 is the extension tag 0x70, bytes 1-4 are the section header, and data blocks start at
// byte 5. The 126 limit leaves byte `offset` for the section checksum and byte 127 for the block
// checksum.
Bytes DisplayIdSection::Build() const {
    Bytes out(128, 0);
    out[0] = 0x70;
    out[1] = 0x13;  // version 1.3
    out[3] = 0x03;  // standalone display
    out[4] = 0x00;
    size_t offset = 5;
    for (const auto& block : dataBlocks) {
        if (offset + block.size() > 126) throw std::invalid_argument("DisplayID section overflow");
        std::copy(block.begin(), block.end(), out.begin() + offset);
        offset += block.size();
    }
    out[2] = static_cast<uint8_t>(payloadLengthOverride >= 0 ? payloadLengthOverride : offset - 5);
    // The section checksum makes bytes 1 through `offset` sum to zero. Example: with no blocks,
    // 0x13 + 0x03 = 0x16, so byte 5 becomes 0xEA. With an override this step is skipped and the
    // byte stays 0.
    if (payloadLengthOverride < 0) {
        uint8_t sum = 0;
        for (size_t i = 1; i < offset; ++i) sum = static_cast<uint8_t>(sum + out[i]);
        out[offset] = static_cast<uint8_t>(0x100 - sum);
    }
    // The block checksum is written last because it also covers the section checksum byte.
    SetChecksum(out.data());
    return out;
}

// base needs at least 128 bytes. Only the base checksum is recomputed; extensions are appended
// unchanged and keep their own checksums. Example: two extensions with declaredCount -1 give byte
// 126 = 2.
Bytes Join(const Bytes& base, const std::vector<Bytes>& extensions, int declaredCount) {
    Bytes out = base;
    out[126] = static_cast<uint8_t>(declaredCount >= 0 ? declaredCount : extensions.size());
    SetChecksum(out.data());
    for (const auto& e : extensions) out.insert(out.end(), e.begin(), e.end());
    return out;
}

}  // namespace edid_fixture
