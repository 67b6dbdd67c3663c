/*
 * Checks the text EdidParser derives from an image: the three-letter manufacturer code, and the
 * PnP id made of those letters plus the product code as four lower-case hex digits. It also checks
 * the vendor name looked up in PnpVendorTable, the sectioned timing dump, the hex dump, and the
 * placeholders given for an image that did not parse.
 */
#include <gtest/gtest.h>

#include "edid/edid_parser.h"
#include "edid/pnp_vendor_table.h"
#include "edid_fixture_builder.h"

using namespace edid_fixture;

namespace {

TEST(EdidText, ManufacturerCodePnpIdAndVendorName) {
    struct Case {
        const char* letters;
        uint16_t product;
        const char* pnpId;
        const char* vendor;
    };
    const Case cases[] = {
        {"KQZ", 0xA0E1, "KQZa0e1", ""},  // not in the registry
        {"DEL", 0x0005, "DEL0005", "Dell Inc."},
        {"SAM", 0xFFFF, "SAMffff", "Samsung Electric Company"},
    };
    for (const Case& c : cases) {
        const auto parser =
            EdidParser::FromBytes(BaseBlock().Manufacturer(c.letters).Product(c.product).Build());
        EXPECT_EQ(parser.GetManufacturerCode(), c.letters);
        EXPECT_EQ(parser.GetPnpId(), c.pnpId);
        EXPECT_EQ(parser.GetVendorName(), c.vendor);
    }
    Bytes atSigns = BaseBlock().Build();
    // Zeroing the two manufacturer bytes makes each 5-bit letter 0, shown as '@'. The checksum is
    // recomputed so the block still parses.
    atSigns[8] = atSigns[9] = 0;
    SetChecksum(atSigns.data());
    EXPECT_EQ(EdidParser::FromBytes(atSigns).GetManufacturerCode(), "@@@");
    EXPECT_EQ(EdidParser::FromBytes(atSigns).GetVendorName(), "");
}

TEST(EdidText, UnparsedEdid) {
    const auto parser = EdidParser::FromBytes({});
    EXPECT_EQ(parser.GetManufacturerCode(), "000");
    EXPECT_EQ(parser.GetPnpId(), "0000000");
    EXPECT_EQ(parser.GetVendorName(), "");
    EXPECT_EQ(parser.DumpTimings(), "Standard:\nEstablished:\nNative:\nExtended:\n");
    EXPECT_EQ(parser.HexDump(), "");
}

TEST(EdidText, PnpTableComesFromTheRegistryAsWritten) {
    EXPECT_GT(PnpVendorTable.size(), 2400u);
    EXPECT_EQ(PnpVendorTable.at("AAA"), "Avolites Ltd");
    EXPECT_EQ(PnpVendorTable.at("APP"), "Apple Computer Inc");
    EXPECT_EQ(PnpVendorTable.count("inu"), 1u);  // lower-case code kept as written
    EXPECT_EQ(PnpVendorTable.count("INU"), 0u);
    for (const auto& [code, name] : PnpVendorTable) EXPECT_EQ(code.size(), 3u) << code;
}

TEST(EdidText, DumpTimingsListsEverySection) {
    CeaBlock cea;
    cea.dataBlocks = {VideoDataBlock({16, 0})};
    cea.timings = {DetailedTiming(Timing720p60())};
    DisplayIdSection did;
    did.dataBlocks = {DisplayIdTypeIDataBlock({{Timing2560x1440p60(), true, 4}})};
    // The standard timing 0x81,0xC0 is (0x81 + 31) × 8 = 1280 pixels wide. The two DisplayID
    // blocks give two DisplayID sections in the dump.
    const Bytes edid = Join(BaseBlock().Standard({{0x81, 0xC0}}).Established(0x20, 0, 0).Build(),
                            {cea.Build(), did.Build(), did.Build()});
    const auto parser = EdidParser::FromBytes(edid);
    // The rate is the pixel clock over the total pixels: 241,500,000 / (2720 × 1481) ≈ 59.95,
    // printed with std::to_string's six decimals.
    const std::string rate1440 = std::to_string(241500000.0 / (2720.0 * 1481.0));
    // VIC 0 in the video block has no mode and is listed as 0x0@0. Native holds the base block's
    // detailed timing and Extended holds the CEA block's.
    EXPECT_EQ(parser.DumpTimings(),
              "Standard:\n\t1280x720@60\n"
              "Established:\n\t640x480@60\n"
              "Native:\n\t1920x1080@60.000000\n"
              "Extended:\n\t1280x720@60.000000\n"
              "Cea861 extension blocks:\n\t1920x1080@60.000000\n\t0x0@0.000000\n"
              "DisplayID v1.3 extension blocks:\n\t2560x1440@" +
                  rate1440 +
                  "\n"
                  "DisplayID v1.3 extension blocks:\n\t2560x1440@" +
                  rate1440 + "\n");
}

TEST(EdidText, HexDumpSixteenBytesPerLine) {
    const Bytes bytes = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x2E,
                         0x3A, 0xA0, 0xE1, 0x00, 0x00, 0x00, 0x00, 0x12};
    // Each line of sixteen starts with a newline, and every byte but the last is followed by a
    // comma, so 17 bytes make one full line and a second line holding only 0x12.
    EXPECT_EQ(EdidParser::FromBytes(bytes).HexDump(),
              "\n0x00,0xff,0xff,0xff,0xff,0xff,0xff,0x00,0x2e,0x3a,0xa0,0xe1,0x00,0x00,0x00,0x00,\n0x12");
}

}  // namespace
