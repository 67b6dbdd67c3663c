// Builds EDID images for tests from the EDID 1.3/1.4, CEA-861 and DisplayID
// 1.3 layouts: base blocks with every descriptor kind, CEA blocks with data
// blocks and detailed timings, DisplayID blocks, and broken variants.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace edid_fixture {

using Bytes = std::vector<uint8_t>;
using Descriptor = std::array<uint8_t, 18>;

struct Timing {
    int pixelClockKHz = 148500;
    int hActive = 1920, hBlanking = 280, hSyncOffset = 88, hSyncWidth = 44;
    int vActive = 1080, vBlanking = 45, vSyncOffset = 4, vSyncWidth = 5;
    int widthMm = 598, heightMm = 336;
    uint8_t flags = 0x1E;  // digital separate sync, both polarities positive
};

Timing Timing1080p60();
Timing Timing720p60();
Timing Timing2560x1440p60();

Descriptor DetailedTiming(const Timing& t);
// Product name (0xFC), serial (0xFF) or alphanumeric (0xFE): up to 13 bytes,
// ended by a line feed and padded with spaces when shorter.
Descriptor TextDescriptor(uint8_t tag, std::string_view text);
Descriptor RangeLimits(uint8_t offsets, uint8_t minV, uint8_t maxV, uint8_t minH, uint8_t maxH,
                       uint8_t maxClockTenMHz);
// Any other tag with an empty payload (0x10 dummy, 0xF7-0xFB, 0x00-0x0F ...).
Descriptor TagDescriptor(uint8_t tag, uint8_t fill = 0);

void SetChecksum(uint8_t* block128);

// A valid EDID 1.4 base block; every field can be changed before Build().
struct BaseBlock {
    Bytes b;
    BaseBlock();
    BaseBlock& Manufacturer(std::string_view threeLetters);
    BaseBlock& Product(uint16_t code);
    BaseBlock& Serial(uint32_t serial);
    BaseBlock& Date(uint8_t week, uint8_t yearMinus1990);
    BaseBlock& Version(uint8_t version, uint8_t revision);
    BaseBlock& Input(uint8_t input);
    BaseBlock& SizeCm(uint8_t h, uint8_t v);
    BaseBlock& Established(uint8_t b35, uint8_t b36, uint8_t b37);
    // Up to 8 (byte a, byte b) pairs; unused slots are 01 01.
    BaseBlock& Standard(const std::vector<std::pair<uint8_t, uint8_t>>& slots);
    BaseBlock& Descriptors(const std::array<Descriptor, 4>& descriptors);
    BaseBlock& ExtensionCount(uint8_t count);
    Bytes Build() const;  // checksum fixed
};

// CEA-861 data blocks (header byte included).
Bytes VideoDataBlock(const std::vector<uint8_t>& svds);
Bytes AudioDataBlock(const std::vector<std::array<uint8_t, 3>>& sads);
Bytes VendorDataBlock(uint32_t oui, const Bytes& rest);
Bytes SpeakerDataBlock(std::array<uint8_t, 3> allocation);
Bytes DataBlock(uint8_t tag, const Bytes& payload);

struct CeaBlock {
    uint8_t revision = 3;
    uint8_t flags = 0x00;
    std::vector<Bytes> dataBlocks;
    std::vector<Descriptor> timings;
    int dtdOffsetOverride = -1;  // byte 2 forced to this value when >= 0
    Bytes Build() const;         // checksum fixed
};

struct TypeITiming {
    Timing t;
    bool preferred = false;
    uint8_t aspectCode = 4;  // 16:9
};

Bytes DisplayIdTypeIDataBlock(const std::vector<TypeITiming>& timings);
Bytes DisplayIdVendorDataBlock(uint32_t oui, const Bytes& payload);
Bytes DisplayIdCtaDataBlock(const std::vector<Bytes>& ctaDataBlocks);

struct DisplayIdSection {
    std::vector<Bytes> dataBlocks;
    int payloadLengthOverride = -1;
    Bytes Build() const;  // section and block checksums fixed
};

// Base block followed by extension blocks; byte 126 set to their count
// unless declaredCount >= 0, and the base checksum fixed.
Bytes Join(const Bytes& base, const std::vector<Bytes>& extensions, int declaredCount = -1);

}  // namespace edid_fixture
