/*
 * Decodes the 128-byte base block of an EDID into the EdidData owned by EdidParser, and hands out
 * copies of the decoded fields through its getters. The private constructor stores the bytes and
 * runs ParseEdid. ParseEdid checks size and header, calls ParseBaseBlock and then ParseExtensions,
 * and only then sums the base block, so the fields are filled even when the checksum fails.
 * ParseBaseBlock reads fixed offsets and passes each 18-byte descriptor either to
 * DecodeDetailedTiming or to DecodeDisplayDescriptor, which relies on DescriptorText and
 * DecodeRangeLimits. Nothing writes the data again after construction.
 */
#include "edid/edid_parser.h"

#include <array>
#include <fstream>
#include <iterator>

namespace {

// Size of the base block: ParseEdid rejects shorter input and sums only this many bytes.
constexpr size_t kBlockSize = 128;
constexpr std::array<uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// One entry per bit of bytes 35, 36, 37 (bit 0 first); rate 0 names no timing.
const std::array<EdidTimingMode, 24> kEstablishedTimings = {{
    {800, 600, 60},  {800, 600, 56}, {640, 480, 75},   {640, 480, 72},  {640, 480, 67},  {640, 480, 60},
    {720, 400, 88},  {720, 400, 70}, {1280, 1024, 75}, {1024, 768, 75}, {1024, 768, 70}, {1024, 768, 60},
    {1024, 768, 87}, {832, 624, 75}, {800, 600, 75},   {800, 600, 72},  {0, 0, 0},       {0, 0, 0},
    {0, 0, 0},       {0, 0, 0},      {0, 0, 0},        {0, 0, 0},       {0, 0, 0},       {1152, 870, 75},
}};

// Analog video levels; ParseBaseBlock picks the row from bits 5-6 of byte 20.
struct SignalLevels {
    double white, sync, total;
};
constexpr std::array<SignalLevels, 4> kSignalLevels = {
    {{0.7, 0.3, 1.0}, {0.714, 0.286, 1.0}, {1.0, 0.4, 1.4}, {0.7, 0.0, 0.7}}};
// Indexed by bits 4-6 of byte 20 for digital input at revision 4; the -1 entries are copied into
// colourBitDepth as they are.
constexpr std::array<int32_t, 8> kColourBitDepth = {-1, 6, 8, 10, 12, 14, 16, -1};
// Indexed by bits 3-4 of byte 24, used only for analog input.
constexpr std::array<int32_t, 4> kColourType = {1, 2, 3, 0};

// Returns bit `bit` of `byte` as 0 or 1, with bit 0 the least significant.
int32_t Bit(uint8_t byte, int bit) {
    return (byte >> bit) & 1;
}

// Text of a display descriptor: bytes 5-17, up to the first line feed, NULs
// shown as spaces.
std::vector<uint8_t> DescriptorText(const uint8_t* d) {
    std::vector<uint8_t> text;
    // Stops at index 18 when no line feed appears, so a full descriptor yields 13 bytes.
    for (int i = 5; i < 18 && d[i] != 0x0A; ++i) {
        text.push_back(d[i] == 0x00 ? ' ' : d[i]);
    }
    return text;
}

// Bits 0-1 of byte 4 pick the offsets for the vertical rates and bits 2-3 those for the horizontal
// ones. Example: bits 0-1 = 2 and d[6] = 45 give maxVerticalHz 300, while the minimum stays d[5].
// Byte 9 counts in steps of 10 MHz, so 17 gives 170.
void DecodeRangeLimits(const uint8_t* d, EdidRangeLimits& limits) {
    auto offsets = [](int pair) {
        // 10: the maximum gets +255; 11: both get +255.
        return std::pair<int32_t, int32_t>{pair == 3 ? 255 : 0, pair >= 2 ? 255 : 0};
    };
    auto [vMinOffset, vMaxOffset] = offsets(d[4] & 0x03);
    auto [hMinOffset, hMaxOffset] = offsets((d[4] >> 2) & 0x03);
    limits.minVerticalHz = d[5] + vMinOffset;
    limits.maxVerticalHz = d[6] + vMaxOffset;
    limits.minHorizontalKHz = d[7] + hMinOffset;
    limits.maxHorizontalKHz = d[8] + hMaxOffset;
    limits.maxPixelClockMHz = d[9] * 10;
    limits.timingSupport = d[10];
}

// Pushes the tag into out.tags for each tag it handles, so tags keeps descriptor order. A later
// 0xFC, 0xFD or 0xFF descriptor overwrites the earlier one, while 0x00-0x0F and 0xFE entries
// accumulate.
void DecodeDisplayDescriptor(const uint8_t* d, EdidDisplayDescriptors& out) {
    const uint8_t tag = d[3];
    if (tag <= 0x0F) {
        out.tags.push_back(tag);
        out.manufacturerData.emplace_back(d + 5, d + 18);
    } else if (tag == 0x10 || (tag >= 0xF7 && tag <= 0xFB)) {
        out.tags.push_back(tag);
    } else if (tag == 0xFC) {
        out.tags.push_back(tag);
        out.productName = DescriptorText(d);
    } else if (tag == 0xFD) {
        out.tags.push_back(tag);
        DecodeRangeLimits(d, out.rangeLimits);
    } else if (tag == 0xFE) {
        out.tags.push_back(tag);
        out.alphanumericData.push_back(DescriptorText(d));
    } else if (tag == 0xFF) {
        out.tags.push_back(tag);
        out.serialNumberText = DescriptorText(d);
    }
    // 0x11-0xF6: not recorded at all.
}

}  // namespace

// Checks only upper bounds on clock and active size; blanking and refresh rate are not examined.
bool EdidDetailedTiming::IsPlausible() const {
    return pixelClockHz <= 600000000 && hActive <= 4095 && vActive < 4096;
}

// Example: a clock of 148500000 Hz with 1920 + 280 horizontal and 1080 + 45 vertical gives a
// refresh rate of 148500000 / (2200 × 1125) = 60.
EdidDetailedTiming DecodeDetailedTiming(const uint8_t* d) {
    EdidDetailedTiming t;
    // Bytes 0-1 hold a little-endian clock in 10 kHz units: 0x02 then 0x3A give 14850, that is
    // 148500000 Hz.
    t.pixelClockHz = (d[0] | (d[1] << 8)) * 10000;
    // Each size is 12 bits, a low byte plus one nibble of byte 4, 7 or 14. Example: d[2] = 0x80
    // with high nibble 7 in d[4] gives 0x780 = 1920.
    t.hActive = d[2] | ((d[4] & 0xF0) << 4);
    t.hBlanking = d[3] | ((d[4] & 0x0F) << 8);
    t.vActive = d[5] | ((d[7] & 0xF0) << 4);
    t.vBlanking = d[6] | ((d[7] & 0x0F) << 8);
    t.hSyncOffset = d[8] | ((d[11] & 0xC0) << 2);
    t.hSyncWidth = d[9] | ((d[11] & 0x30) << 4);
    // Vertical sync offset and width are 6 bits each: a nibble of byte 10 plus two bits of byte
    // 11.
    t.vSyncOffset = (d[10] >> 4) | ((d[11] & 0x0C) << 2);
    t.vSyncWidth = (d[10] & 0x0F) | ((d[11] & 0x03) << 4);
    t.widthMm = d[12] | ((d[14] & 0xF0) << 4);
    t.heightMm = d[13] | ((d[14] & 0x0F) << 8);
    t.hBorder = d[15];
    t.vBorder = d[16];
    const uint8_t flags = d[17];
    t.interlaced = Bit(flags, 7);
    // Bits 6, 5 and 0 form a 3-bit code; with bits 6 and 0 set the code is 5.
    t.stereoMode = Bit(flags, 6) * 4 + Bit(flags, 5) * 2 + Bit(flags, 0);
    t.digitalSync = Bit(flags, 4);
    // The meaning of bits 1-3 depends on bit 4 and, for digital sync, on bit 3. Fields that a
    // branch does not set keep their defaults.
    if (!t.digitalSync) {
        t.bipolarOrDigitalComposite = Bit(flags, 3);
        t.serrations = Bit(flags, 2);
        t.syncOnRgbOrVSyncPositive = Bit(flags, 1);
    } else if (!Bit(flags, 3)) {  // digital composite
        t.bipolarOrDigitalComposite = 1;
        t.serrations = Bit(flags, 2);
    } else {  // digital separate
        t.syncOnRgbOrVSyncPositive = Bit(flags, 2);
        t.hSyncPositive = Bit(flags, 1);
    }
    // A zero total gives a non-finite rate, stored as computed.
    t.refreshRate = static_cast<double>(t.pixelClockHz) / (static_cast<double>(t.vActive + t.vBlanking) *
                                                           static_cast<double>(t.hActive + t.hBlanking));
    return t;
}

// The data is allocated before any parsing. An empty vector with parseWhenEmpty false skips
// ParseEdid and leaves valid and checksumValid at EdidData's defaults.
EdidParser::EdidParser(EdidBytes bytes, bool parseWhenEmpty) : data_(std::make_unique<EdidData>()) {
    data_->bytes = std::move(bytes);
    if (parseWhenEmpty || !data_->bytes.empty()) {
        ParseEdid();
    }
}

EdidParser::~EdidParser() = default;

EdidParser EdidParser::FromBytes(const EdidBytes& bytes) {
    return EdidParser(bytes, false);
}

// A file that cannot be opened, or that fails during the read, yields an empty vector.
// parseWhenEmpty true then makes ParseEdid mark that input invalid.
EdidParser EdidParser::FromFile(const std::filesystem::path& path) {
    EdidBytes bytes;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Discards whatever was read if the stream reports a hard error.
        if (in.bad()) {
            bytes.clear();
        }
    }
    return EdidParser(std::move(bytes), true);
}

void EdidParser::ParseEdid() {
    const EdidBytes& b = data_->bytes;
    // std::equal reads 8 bytes, which the size check guarantees are there.
    if (b.size() < kBlockSize || !std::equal(kHeader.begin(), kHeader.end(), b.begin())) {
        data_->valid = false;
        return;
    }
    // Both parse steps run before the checksum is known, so a block with a bad checksum still has
    // its fields decoded.
    ParseBaseBlock();
    ParseExtensions();
    // Sums only the base block modulo 256, and a correct block sums to 0. Extension checksums have
    // no effect on valid.
    uint8_t sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) {
        sum = static_cast<uint8_t>(sum + b[i]);
    }
    data_->checksumValid = data_->valid = (sum == 0);
}

void EdidParser::ParseBaseBlock() {
    const uint8_t* b = data_->bytes.data();
    EdidData& e = *data_;

    // Bytes 8-9 are big-endian, unlike the product code and serial number that follow. Each of the
    // three 5-bit fields is added to 0x40, so a field value of 1 gives 'A' and 26 gives 'Z'.
    const uint16_t id = static_cast<uint16_t>((b[8] << 8) | b[9]);
    e.vendorProduct.manufacturer = {static_cast<char>(0x40 + ((id >> 10) & 0x1F)),
                                    static_cast<char>(0x40 + ((id >> 5) & 0x1F)),
                                    static_cast<char>(0x40 + (id & 0x1F)), '\0'};
    e.vendorProduct.productCode = static_cast<uint16_t>(b[10] | (b[11] << 8));
    e.vendorProduct.serialNumber = static_cast<uint32_t>(b[12]) | (static_cast<uint32_t>(b[13]) << 8) |
                                   (static_cast<uint32_t>(b[14]) << 16) |
                                   (static_cast<uint32_t>(b[15]) << 24);
    // A week byte of 0xFF makes byte 17 a model year. Otherwise byte 17 is the year of
    // manufacture, and a week of 0 is stored as -1. Example: b[17] = 30 gives 2020.
    if (b[16] == 0xFF) {
        e.vendorProduct.week = -1;
        e.vendorProduct.year = -1;
        e.vendorProduct.modelYear = b[17] + 1990;
    } else {
        e.vendorProduct.week = b[16] == 0 ? -1 : b[16];
        e.vendorProduct.year = b[17] + 1990;
        e.vendorProduct.modelYear = -1;
    }
    e.version = b[18];
    e.revision = b[19];

    EdidBasicDisplayParameters& p = e.displayParameters;
    const uint8_t input = b[20];
    p.digitalInput = Bit(input, 7);
    if (!p.digitalInput) {
        p.signalLevelCode = (input >> 5) & 0x03;
        p.whiteLevel = kSignalLevels[p.signalLevelCode].white;
        p.syncLevel = kSignalLevels[p.signalLevelCode].sync;
        p.totalLevel = kSignalLevels[p.signalLevelCode].total;
        p.blankToBlackSetup = Bit(input, 4);
        p.separateSync = Bit(input, 3);
        p.compositeSyncOnHSync = Bit(input, 2);
        p.syncOnGreen = Bit(input, 1);
        p.serratedVSync = Bit(input, 0);
    } else if (e.revision == 4) {
        p.colourBitDepth = kColourBitDepth[(input >> 4) & 0x07];
        p.interfaceType = (input & 0x0F) <= 5 ? (input & 0x0F) : 0;
    } else {
        p.dfp1Compatible = Bit(input, 0) != 0;
    }
    const uint8_t h = b[21];
    const uint8_t v = b[22];
    // When both bytes are non-zero they are centimetres, stored as mm. With one byte zero, the
    // other is an aspect-ratio code: v = 79 gives (79 + 99) / 100 = 1.78 portrait, and h = 79
    // gives 100 / 178 ≈ 0.56 landscape. Both zero leave aspectRatio at -1.
    if (h != 0 && v != 0) {
        p.widthMm = h * 10;
        p.heightMm = v * 10;
    } else {
        p.widthMm = -1;
        p.heightMm = -1;
        if (h == 0 && v == 0) {
            p.aspectRatio = -1.0;
        } else if (v != 0) {
            p.aspectRatio = 1.0 / (100.0 / (v + 99));
            p.portrait = true;
        } else {
            p.aspectRatio = 100.0 / (h + 99);
            p.landscape = true;
        }
    }
    // 0xFF gives -1; otherwise, for example, b[23] = 120 gives (120 + 100) / 100 = 2.2.
    p.gamma = b[23] == 0xFF ? -1.0 : (b[23] + 100.0) / 100.0;
    const uint8_t features = b[24];
    p.standby = Bit(features, 7);
    p.suspend = Bit(features, 6);
    p.activeOff = Bit(features, 5);
    // Bits 3-4 of byte 24 are the colour type for analog input and YCrCb support for digital
    // input. Digital input also always sets rgb444.
    if (!p.digitalInput) {
        p.colourType = kColourType[(features >> 3) & 0x03];
    } else {
        p.rgb444 = 1;
        p.ycrcb444 = Bit(features, 3);
        p.ycrcb422 = Bit(features, 4);
    }
    p.srgbDefault = Bit(features, 2);
    p.preferredTimingNative = Bit(features, 1);
    p.continuousFrequency = Bit(features, 0);

    // Builds a 10-bit value from a whole high byte and two bits of a shared low byte, then divides
    // by 1024. Example: high byte 160 with low bits 2 gives 642 / 1024 ≈ 0.627.
    auto coord = [&](uint8_t high, uint8_t lowByte, int shift) {
        return static_cast<double>((high << 2) | ((lowByte >> shift) & 0x03)) / 1024.0;
    };
    e.chromaticity = {coord(b[27], b[25], 6), coord(b[28], b[25], 4), coord(b[29], b[25], 2),
                      coord(b[30], b[25], 0), coord(b[31], b[26], 6), coord(b[32], b[26], 4),
                      coord(b[33], b[26], 2), coord(b[34], b[26], 0)};

    // Timings whose bits are set in bytes 35-37 are packed to the front of establishedTimings in
    // table order. Table entries with rate 0 are skipped even when their bit is set, and slots
    // after the last match keep their defaults.
    size_t next = 0;
    for (size_t bit = 0; bit < kEstablishedTimings.size(); ++bit) {
        if (Bit(b[35 + bit / 8], static_cast<int>(bit % 8)) && kEstablishedTimings[bit].refreshRate != 0) {
            e.establishedTimings[next++] = kEstablishedTimings[bit];
        }
    }

    // There are eight two-byte entries at bytes 38-53, and a byte of 0x01 leaves a slot at its
    // default. Example: a = 97 gives width (97 + 31) × 8 = 1024, c >> 6 = 1 gives 1024 / 4 × 3 =
    // 768, and c & 0x3F = 0 gives 60 Hz. Integer division comes first, so heights are truncated.
    for (size_t i = 0; i < 8; ++i) {
        const uint8_t a = b[38 + 2 * i];
        const uint8_t c = b[39 + 2 * i];
        if (a == 0x01 || c == 0x01) {
            continue;
        }
        EdidTimingMode& t = e.standardTimings[i];
        t.width = (a + 31) * 8;
        switch (c >> 6) {
            case 0:
                t.height = t.width / 16 * 10;
                break;
            case 1:
                t.height = t.width / 4 * 3;
                break;
            case 2:
                t.height = t.width / 5 * 4;
                break;
            default:
                t.height = t.width / 16 * 9;
                break;
        }
        t.refreshRate = (c & 0x3F) + 60;
    }

    // Four 18-byte descriptors start at 54, 72, 90 and 108. A non-zero clock makes a descriptor a
    // timing, recorded in tags as 0xF1. DecodeDisplayDescriptor never records 0xF1, so in tags
    // that value stands only for a timing, in nativeTimings order.
    for (size_t offset = 54; offset <= 108; offset += 18) {
        const uint8_t* d = b + offset;
        if (d[0] != 0 || d[1] != 0) {
            e.descriptors.tags.push_back(0xF1);
            e.nativeTimings.push_back(DecodeDetailedTiming(d));
        } else {
            DecodeDisplayDescriptor(d, e.descriptors);
        }
    }
}

// The getters below return copies of the stored data.
bool EdidParser::IsValid() const {
    return data_->valid;
}
bool EdidParser::IsChecksumValid() const {
    return data_->checksumValid;
}
EdidVendorProduct EdidParser::GetVendorProduct() const {
    return data_->vendorProduct;
}
std::pair<int32_t, int32_t> EdidParser::GetVersion() const {
    return {data_->version, data_->revision};
}
EdidBasicDisplayParameters EdidParser::GetDisplayParameters() const {
    return data_->displayParameters;
}
EdidChromaticity EdidParser::GetChromaticity() const {
    return data_->chromaticity;
}
std::vector<EdidTimingMode> EdidParser::GetEstablishedTimings() const {
    return data_->establishedTimings;
}
std::vector<EdidTimingMode> EdidParser::GetStandardTimings() const {
    return data_->standardTimings;
}

std::pair<std::vector<EdidDetailedTiming>, std::vector<EdidDetailedTiming>> EdidParser::GetDetailedTimings()
    const {
    return {data_->nativeTimings, data_->extendedTimings};
}

EdidDisplayDescriptors EdidParser::GetDisplayDescriptors() const {
    return data_->descriptors;
}

// The stored bytes already stop at the line feed, with NULs turned into spaces. The result is
// empty when no 0xFC descriptor was seen.
std::string EdidParser::GetProductName() const {
    const auto& name = data_->descriptors.productName;
    return std::string(name.begin(), name.end());
}
