/*
 * Tests for the usb.ids parser, the UTF-8 sanitizer, the Database that loads those lists, its
 * extra-infos JSON file and its text helpers. DatabaseFixture gives each test a temporary folder
 * with res, cache and write subfolders. Its Env() builds a DatabaseEnvironment whose path
 * callbacks point at those subfolders. The download callback is a counting fake, and the clock is
 * one the test sets. The tests check which list wins, when a download happens, and how the
 * extra-infos file is written, read back and rejected.
 */
#include "database/database.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/usb_ids_parser.h"
#include "testing/temp_dir.h"

namespace KestroUSB {
namespace {

// Header line that ParseUsbIds must see, alone on its line, before it reads any entry; the tests
// put it in front of their list text.
const std::string kHead = "# Vendors, devices and interfaces. Please keep sorted.\n";

void Write(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the code under test opens it.
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct DatabaseFixture : ::testing::Test {
    KestroTest::TempDir tmp{"kestro-db"};
    std::string resDir = tmp.File("res");
    std::string cacheDir = tmp.File("cache");
    std::string writeDir = tmp.File("write");
    // Fixed clock for Env().now; the freshness test moves it relative to the cache file's
    // modification time.
    std::time_t now = 2000000000;
    std::string url;
    // Counts calls to the fake download, so a test can tell whether Database tried to fetch the
    // list at all.
    int downloads = 0;
    std::string downloadBody;

    void SetUp() override {
        std::filesystem::create_directories(resDir);
        std::filesystem::create_directories(cacheDir);
        std::filesystem::create_directories(writeDir);
    }

    // An empty systemList leaves DatabaseEnvironment without a system list path.
    DatabaseEnvironment Env(std::string systemList = "") {
        DatabaseEnvironment env;
        env.getTempPath = [this](std::string& o) { o = cacheDir; return true; };
        env.getResourcePath = [this](std::string& o) { o = resDir; return true; };
        env.getWriteLocation = [this](std::string& o) { o = writeDir; return true; };
        env.getDownloadUrl = [this] { return url; };
        // The fake ignores the URL and always writes downloadBody to dest and succeeds. The http
        // case can expect zero calls only if Database refuses that URL before calling download.
        env.download = [this](const std::string&, const std::string& dest) {
            ++downloads;
            Write(dest, downloadBody);
            return true;
        };
        env.now = [this] { return now; };
        env.systemListPath = systemList;
        return env;
    }
};

// The "1234 before header" line comes before kHead and is skipped. The double-tab interface line
// is counted, not stored. The "C 00" line after the class marker is never read, so exactly two
// vendors remain.
TEST(UsbIdsParser, ReadsVendorsAndProductsBetweenHeaderAndClasses) {
    UsbIdsTables t;
    auto stats = ParseUsbIds("1234  before header\n" + kHead +
                                 "# comment\n\n1234  Vendor A\n\t5678  Product B\n\t\t01  Interface\n"
                                 "abcd  V2\r\n\t0001  P\xff" "x\n"
                                 "# List of known device classes, subclasses and protocols\nC 00  x\n",
                             t);
    EXPECT_TRUE(stats.sawHeader);
    EXPECT_EQ(stats.interfaceLines, 1u);
    EXPECT_EQ(t.vendors.at(0x1234), "Vendor A");
    EXPECT_EQ(t.products.at(0x12345678), "Product B");
    // CR stays in the line but not in the name (white space); invalid UTF-8 replaced.
    EXPECT_EQ(t.vendors.at(0xabcd), "V2\r");
    // The lone 0xFF byte becomes the three-byte UTF-8 replacement character.
    EXPECT_EQ(t.products.at(0xabcd0001), "P\xEF\xBF\xBDx");
    EXPECT_EQ(t.vendors.size(), 2u);
}

// Each case checks the vendor count and the long-line count. "no header" stores nothing. In "long
// line", the 2006-byte line is over kMaxUsbIdsLineBytes and is counted, while the next vendor is
// kept. The "binary" text is 8 bytes with an explicit length because it holds a NUL. Its first
// line and "zzzz name" both fail hex parsing and become vendor 0.
TEST(UsbIdsParser, CraftedListsStayBounded) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t vendors;
        std::size_t longLines;
    };
    const Case cases[] = {
        {"no header", "1234  A\n\t0001  B\n", 0, 0},
        {"long line", kHead + "1234  " + std::string(2000, 'a') + "\n5678  ok\n", 1, 1},
        {"binary", kHead + std::string("\x00\x01\xfe\xff\n\t\x80\x80\n", 8), 1, 0},
        {"not a number", kHead + "zzzz name\n", 1, 0},
    };
    for (const auto& c : cases) {
        UsbIdsTables t;
        auto stats = ParseUsbIds(c.text, t);
        EXPECT_EQ(t.vendors.size(), c.vendors) << c.name;
        EXPECT_EQ(stats.longLines, c.longLines) << c.name;
        for (auto& [k, v] : t.vendors) {
            // Whatever bytes came in, every stored name must already be valid UTF-8.
            EXPECT_EQ(SanitizeUtf8(v), v) << c.name;
        }
    }
    UsbIdsTables t;
    ParseUsbIds(kHead + "zzzz name\n", t);
    // An unreadable number yields key 0 and an empty name, not the rest of the line.
    EXPECT_EQ(t.vendors.at(0), "");
}

// C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so it is invalid. Each byte then gets
// its own replacement, giving two. ED A0 80 decodes to the surrogate 0xD800, giving three. E2
// needs three bytes but only two remain, so E2 and the stray 82 each give one.
TEST(UsbIdsParser, SanitizeUtf8ReplacesOnlyInvalidSequences) {
    EXPECT_EQ(SanitizeUtf8("Logitech\xC2\xAE"), "Logitech\xC2\xAE");
    EXPECT_EQ(SanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");   // overlong
    EXPECT_EQ(SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(SanitizeUtf8("a\xE2\x82"), "a\xEF\xBF\xBD\xEF\xBF\xBD");  // truncated
}

// Depends on the system's hwdata usb.ids and is skipped without it. 0xFFFE is expected to have no
// name, which reads back as an empty string.
TEST_F(DatabaseFixture, DebianListGivesKnownNames) {
    if (!std::filesystem::exists(kSystemUsbIdsPath)) {
        GTEST_SKIP() << "hwdata not installed";
    }
    Database db(Env(kSystemUsbIdsPath));
    ASSERT_TRUE(db.UpdateDatabase(false));
    EXPECT_EQ(db.GetVendorName(0x046d), "Logitech, Inc.");
    EXPECT_EQ(db.GetVendorName(0x1d6b), "Linux Foundation");
    EXPECT_NE(db.GetProductName(0x045e, 0x000e).find("\xC2\xAE"), std::string::npos);
    EXPECT_GT(db.VendorCount(), 3000u);
    EXPECT_GT(db.ProductCount(), 15000u);
    EXPECT_EQ(db.GetVendorName(0xFFFE), "");
}

// The list in the resource folder is used even though a system list path is given. With no URL
// set, asking for a download still calls download zero times.
TEST_F(DatabaseFixture, ShippedListWinsOverSystemAndNoDownloadWithoutUrl) {
    Write(resDir + "/usb.ids", kHead + "1234  Shipped\n\t0001  P\n");
    Database db(Env(kSystemUsbIdsPath));
    EXPECT_TRUE(db.UpdateDatabase(true));
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(db.GetVendorName(0x1234), "Shipped");
}

// First an http URL gets no download, so the local list is used. An https URL then downloads once.
// Ages are measured from the cache file's modification time. At 86399 s, one second under a day,
// the cache is reused. At 86400 s it is stale.
TEST_F(DatabaseFixture, CacheFreshnessAndHttpsOnlyDownload) {
    downloadBody = kHead + "2222  Downloaded\n\t0002  P\n";
    Write(resDir + "/usb.ids", kHead + "1111  Local\n\t0001  P\n");
    url = "http://example.invalid/usb.ids";
    {
        Database db(Env());
        EXPECT_TRUE(db.UpdateDatabase(true));
        EXPECT_EQ(downloads, 0);  // http refused, local used
        EXPECT_EQ(db.GetVendorName(0x1111), "Local");
    }
    url = "https://example.invalid/usb.ids";
    {
        Database db(Env());
        EXPECT_TRUE(db.UpdateDatabase(true));
        EXPECT_EQ(downloads, 1);
        EXPECT_EQ(db.GetVendorName(0x2222), "Downloaded");
    }
    const std::string cache = cacheDir + "/usb.ids";
    const auto mtime = std::filesystem::last_write_time(cache);
    const std::time_t written = std::chrono::system_clock::to_time_t(
        std::chrono::file_clock::to_sys(mtime));
    now = written + 86399;
    {
        Database db(Env());
        EXPECT_TRUE(db.UpdateDatabase(true));
        EXPECT_EQ(downloads, 1);
    }
    now = written + 86400;
    {
        Database db(Env());
        // A stale cache with downloads not allowed falls back to the resource list, not the old
        // downloaded one.
        EXPECT_TRUE(db.UpdateDatabase(false));  // stale, no download: local list
        EXPECT_EQ(downloads, 1);
        EXPECT_EQ(db.GetVendorName(0x1111), "Local");
        EXPECT_TRUE(db.UpdateDatabase(true));
        EXPECT_EQ(downloads, 2);
    }
}

// The keys seen here are the vendor in uppercase hex without leading zeros followed by the product
// as four hex digits: 0x04F2 and 0x0001 give "4F20001", and 1 and 2 give "10002". A second add for
// the same key replaces the entry and sanitizes its serial. The file is indented by four spaces
// and leaves no ".tmp" behind. A top-level array is deleted on load. A non-hex key, a non-object
// value, a non-string field or non-JSON text makes UpdateExtraInfosMap fail.
TEST_F(DatabaseFixture, ExtraInfosRoundTripReplaceAndBrokenFile) {
    Write(resDir + "/usb.ids", kHead + "1111  Local\n\t0001  P\n");
    const std::string file = writeDir + "/kestrousb-extra-infos.json";
    {
        Database db(Env());
        ASSERT_TRUE(db.AddExtraInfos(0x04F2, 0x0001, {"Cam", "Chicony", "SN1"}));
        ASSERT_TRUE(db.AddExtraInfos(0x04F2, 0x0001, {"Cam2", "", "SN\xff"}));
        auto doc = nlohmann::json::parse(Read(file));
        ASSERT_TRUE(doc.contains("4F20001"));
        EXPECT_EQ(doc["4F20001"]["deviceName"], "Cam2");
        EXPECT_EQ(doc["4F20001"]["serialNumber"], "SN\xEF\xBF\xBD");
        EXPECT_EQ(Read(file).substr(0, 6), "{\n    ");
        EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    }
    {
        Database db(Env());
        ASSERT_TRUE(db.UpdateDatabase(false));
        ExtraInfos infos;
        ASSERT_TRUE(db.GetExtraInfos(0x04F2, 0x0001, infos));
        EXPECT_EQ(infos.deviceName, "Cam2");
        EXPECT_FALSE(db.GetExtraInfos(0x04F2, 0x0002, infos));
    }
    Write(file, "[1,2]");
    {
        Database db(Env());
        ASSERT_TRUE(db.UpdateDatabase(false));
        EXPECT_FALSE(std::filesystem::exists(file));  // an array is deleted
        ASSERT_TRUE(db.AddExtraInfos(1, 2, {"a", "b", "c"}));
        EXPECT_EQ(nlohmann::json::parse(Read(file)).size(), 1u);
    }
    for (const char* bad : {"{\"zz\": {}}", "{\"10002\": 5}", "{\"10002\": {\"deviceName\": 1}}", "not json"}) {
        Write(file, bad);
        Database db(Env());
        EXPECT_FALSE(db.UpdateExtraInfosMap()) << bad;
    }
}

// An empty ExtraInfos prints "(empty)" for each field, and a single non-empty field makes it
// non-empty.
TEST(DatabaseText, HelpersFormat) {
    EXPECT_EQ(UsbDeviceToString({}), "deviceName: (empty), manufacturerName: (empty), serialNumber: (empty)");
    EXPECT_TRUE(IsExtraInfosEmpty({}));
    EXPECT_FALSE(IsExtraInfosEmpty({"", "", "x"}));
    EXPECT_EQ(MakeVmProxyUrl("10.0.0.1", 12345), "https://10.0.0.1/12");
    EXPECT_EQ(MakeVmProxyUrl("10.0.0.1", 999), "https://10.0.0.1/0");
}

}  // namespace
}  // namespace KestroUSB
