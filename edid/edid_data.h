// The parsed form of an EDID: base block, CEA-861 and DisplayID v1.3
// extension blocks. Plain values, filled once by EdidParser and read-only
// afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

using EdidBytes = std::vector<uint8_t>;

struct EdidVendorProduct {
    // Three letters (0x40 + 5-bit code each) and a NUL; all zero until a
    // parse has passed the header check.
    std::array<char, 4> manufacturer{};
    uint16_t productCode = 0;
    uint32_t serialNumber = 0;
    int32_t week = 0;  // -1 when absent once parsed
    int32_t year = 0;
    int32_t modelYear = 0;
};

// The analog-input and digital-input groups below describe the two kinds of input, and
// digitalInput tells which of them applies.
struct EdidBasicDisplayParameters {
    int32_t digitalInput = 0;
    // Analog input.
    double whiteLevel = 0;
    double syncLevel = 0;
    double totalLevel = 0;
    int32_t signalLevelCode = 0;
    int32_t blankToBlackSetup = 0;
    int32_t separateSync = 0;
    int32_t compositeSyncOnHSync = 0;
    int32_t syncOnGreen = 0;
    int32_t serratedVSync = 0;
    int32_t colourType = 0;
    // Digital input.
    int32_t colourBitDepth = 0;
    int32_t interfaceType = 0;
    int32_t rgb444 = 0;
    int32_t ycrcb444 = 0;
    int32_t ycrcb422 = 0;
    bool dfp1Compatible = false;

    int32_t widthMm = 0;
    int32_t heightMm = 0;
    double aspectRatio = 0;
    bool portrait = false;
    bool landscape = false;
    double gamma = 0;
    int32_t standby = 0;
    int32_t suspend = 0;
    int32_t activeOff = 0;
    int32_t srgbDefault = 0;
    int32_t preferredTimingNative = 0;
    int32_t continuousFrequency = 0;
};

struct EdidChromaticity {
    double redX = 0, redY = 0, greenX = 0, greenY = 0, blueX = 0, blueY = 0, whiteX = 0, whiteY = 0;
};

// An unused slot has all three fields 0.
struct EdidTimingMode {
    int32_t width = 0;
    int32_t height = 0;
    int32_t refreshRate = 0;
    // The comparison is defaulted and memberwise, so an unused slot compares equal to a
    // value-initialised EdidTimingMode.
    bool operator==(const EdidTimingMode&) const = default;
};

struct EdidDetailedTiming {
    int32_t pixelClockHz = 0;
    int32_t hActive = 0;
    int32_t hBlanking = 0;
    int32_t hSyncWidth = 0;
    int32_t hSyncOffset = 0;
    int32_t vActive = 0;
    int32_t vBlanking = 0;
    int32_t vSyncWidth = 0;
    int32_t vSyncOffset = 0;
    int32_t widthMm = 0;
    int32_t heightMm = 0;
    int32_t hBorder = 0;
    int32_t vBorder = 0;
    int32_t interlaced = 0;
    int32_t stereoMode = 0;
    double refreshRate = 0;
    int32_t digitalSync = 0;
    int32_t bipolarOrDigitalComposite = 0;
    int32_t serrations = 0;
    int32_t syncOnRgbOrVSyncPositive = 0;
    int32_t hSyncPositive = 0;

    bool IsPlausible() const;
};

struct EdidRangeLimits {
    int32_t minVerticalHz = 0;
    int32_t maxVerticalHz = 0;
    int32_t minHorizontalKHz = 0;
    int32_t maxHorizontalKHz = 0;
    int32_t maxPixelClockMHz = 0;
    uint8_t timingSupport = 0;
};

struct EdidDisplayDescriptors {
    std::vector<uint8_t> tags;  // 0xF1 for a detailed timing, else the descriptor tag
    std::vector<uint8_t> serialNumberText;
    std::vector<uint8_t> productName;
    std::vector<std::vector<uint8_t>> alphanumericData;
    EdidRangeLimits rangeLimits;
    std::vector<std::vector<uint8_t>> manufacturerData;  // 13 bytes each
};

// One row of the CEA-861 video format table.
struct CeaVideoFormatTiming {
    uint16_t hActive = 0;
    uint16_t vActive = 0;
    double pictureAspectRatio = 0;
    int32_t progressive = 0;
    uint16_t hTotal = 0;
    uint16_t hBlanking = 0;
    uint16_t vTotal = 0;
    double vBlanking = 0;
    double hFrequencyKHz = 0;
    double vFrequencyHz = 0;
    double pixelClockMHz = 0;
    // The comparison is defaulted and memberwise; comparing two CeaVideoFormat values through this
    // base ignores their native flags.
    bool operator==(const CeaVideoFormatTiming&) const = default;
};

// A table row plus the native flag of the Video Data Block byte. DecodeCeaBlock fills the base
// part by assigning the row from CeaVideoFormatTable to the base subobject.
struct CeaVideoFormat : CeaVideoFormatTiming {
    uint8_t native = 0;
};

struct CeaVendorSpecificBlock {
    // This is the payload byte count, taken from a 5-bit length field, so it is at most 31 and
    // fits in the 34-byte payload.
    uint8_t length = 0;
    std::array<uint8_t, 34> payload{};  // IEEE identifier first, zeros after the payload
};

// Bits of CeaExtensionBlock::presentBlocks.
inline constexpr uint8_t kCeaAudioBlockSeen = 1 << 1;
inline constexpr uint8_t kCeaVideoBlockSeen = 1 << 2;
inline constexpr uint8_t kCeaVendorBlockSeen = 1 << 3;
inline constexpr uint8_t kCeaSpeakerBlockSeen = 1 << 4;

struct CeaExtensionBlock {
    // These are the extension's first four bytes as read. Byte 2 is the offset d that
    // DecodeCeaBlock uses to bound the data blocks.
    std::array<uint8_t, 4> header{};
    // The bits are set when a data block with tag 1 to 4 is met, even if that block yields no
    // entries. GetCeaVideoFormats and GetCeaAudioDescriptors return nothing unless the matching
    // bit is set.
    uint8_t presentBlocks = 0;
    // Holds the tag of every data block read, in order, including tags whose contents are
    // otherwise ignored.
    std::vector<uint8_t> dataBlockTags;
    std::vector<CeaVideoFormat> videoFormats;
    // Three descriptor bytes in bits 0-23 (first byte lowest), channel count
    // in bits 24-31.
    std::vector<uint32_t> audioDescriptors;
    // Comes from the last speaker block in the extension, because each such block overwrites it;
    // bytes that block did not supply are 0.
    std::array<uint8_t, 3> speakerAllocation{};
    std::vector<CeaVendorSpecificBlock> vendorSpecificBlocks;
};

struct DisplayIdTypeITiming {
    uint8_t preferred = 0;
    // Pixel clock in Hz. The 24-bit field counts units of 10 kHz and is stored minus one.
    double pixelClockHz = 0;
    uint8_t stereoSupport = 0;
    uint8_t interlaced = 0;
    uint8_t aspectRatioCode = 0;
    // Active, blanking, sync offset and sync width are stored minus one in the block; here they
    // hold the real counts.
    int32_t hActive = 0;
    int32_t hBlanking = 0;
    int32_t hSyncOffset = 0;
    int32_t hSyncWidth = 0;
    uint8_t hSyncPositive = 0;
    int32_t vActive = 0;
    int32_t vBlanking = 0;
    int32_t vSyncOffset = 0;
    int32_t vSyncWidth = 0;
    uint8_t vSyncPositive = 0;
    // The pixel clock divided by the total pixels per frame, in Hz.
    double refreshRate = 0;
};

struct DisplayIdVendorBlock {
    // The first two bytes of the IEEE identifier, little-endian. All three identifier fields stay
    // 0 when the payload is shorter than 3 bytes.
    uint16_t ieeeId01 = 0;
    uint8_t ieeeId2 = 0;
    std::vector<uint8_t> payload;
};

struct DisplayIdCtaBlock {
    // The CTA data block header byte: tag 1 in bits 5-7 and the length in bits 0-4.
    uint8_t header = 0;
    std::vector<uint32_t> audioDescriptors;
};

struct DisplayIdBlock {
    uint8_t tag = 0;
    // Block bytes 1 to 4; element 1 (block byte 2) is the section length that bounds the data
    // blocks.
    std::array<uint8_t, 4> sectionHeader{};
    // True when the byte at which data block decoding stopped is inside the block and non-zero.
    bool stopByteNonZero = false;
    // Data block index -> tag | revision << 8 | payload length << 16.
    std::map<uint32_t, uint32_t> dataBlocks;
    std::map<uint32_t, std::vector<DisplayIdTypeITiming>> typeITimings;
    std::map<uint32_t, DisplayIdVendorBlock> vendorBlocks;
    std::map<uint32_t, DisplayIdCtaBlock> ctaAudioBlocks;
};

struct EdidExtensions {
    // The count is taken from base block byte 126 and may exceed the number of blocks actually
    // present in bytes.
    uint8_t extensionCount = 0;
    std::vector<CeaExtensionBlock> ceaBlocks;
    std::vector<DisplayIdBlock> displayIdBlocks;
};

struct EdidData {
    EdidBytes bytes;
    EdidVendorProduct vendorProduct;
    int32_t version = 0;
    int32_t revision = 0;
    EdidBasicDisplayParameters displayParameters;
    EdidChromaticity chromaticity;
    // The slots are fixed at 24 and 8, matching the base block's established-timing bits and
    // standard-timing entries.
    std::vector<EdidTimingMode> establishedTimings = std::vector<EdidTimingMode>(24);
    std::vector<EdidTimingMode> standardTimings = std::vector<EdidTimingMode>(8);
    std::vector<EdidDetailedTiming> nativeTimings;
    // Collects the detailed timings of every CEA extension, appended in block order.
    std::vector<EdidDetailedTiming> extendedTimings;
    EdidDisplayDescriptors descriptors;
    EdidExtensions extensions;
    // The number of whole 128-byte blocks after the base block beyond extensionCount; those blocks
    // are never decoded.
    uint8_t undeclaredExtensionCount = 0;
    bool checksumValid = false;
    bool valid = false;
};
