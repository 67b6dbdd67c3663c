/*
 * Tests PlatformDescription: its JSON form with eight keys, the rule that only the device id may
 * be empty, round trips through FromJson, refusal of other format versions, parsing of os-release
 * text, and the description built for the running machine. Failures of FromJson are checked
 * through CaptureLog, which collects what the logger printed while the lambda ran.
 */
#include "logger/src/platform_description/platform_description.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "testing/log_capture.h"

namespace Kestro {
namespace {

// Every field filled; a caller passes an empty timestamp or device id to test validity with one
// field blank.
PlatformDescription Sample(std::string timestamp = "2024-05-17 09:41:07", std::string deviceId = "dev-1") {
    return PlatformDescription("linux", "Debian GNU/Linux 12 (bookworm)", "12 (bookworm)", "x86_64",
                               "desktop", std::move(timestamp), std::move(deviceId));
}

using KestroTest::CaptureLog;

TEST(PlatformDescriptionTest, JsonFormAndValidity) {
    auto full = Sample();
    EXPECT_TRUE(full.IsValid());
    EXPECT_EQ(full.GetVersion(), "1.0.0");
    const auto expected = nlohmann::json::parse(
        R"j({"os":"linux","os-name":"Debian GNU/Linux 12 (bookworm)","os-version":"12 (bookworm)",)j"
        R"("arch":"x86_64","platform-type":"desktop","version":"1.0.0",)"
        R"("timestamp":"2024-05-17 09:41:07","device-id":"dev-1"})");
    EXPECT_EQ(full.ToJson(), expected);

    // The device id may be missing; any other empty field makes it invalid.
    EXPECT_EQ(Sample("2024-05-17 09:41:07", "").ToJson().size(), 8u);
    EXPECT_FALSE(Sample("").IsValid());
    // An invalid description serialises to an empty object rather than a partial one.
    EXPECT_EQ(Sample("").ToJson(), nlohmann::json::object());
}

TEST(PlatformDescriptionTest, RoundTripGivesAnEqualDescription) {
    auto original = Sample();
    EXPECT_EQ(PlatformDescription::FromJson(original.ToJson()), original);
    // Equality also compares the timestamp, so one second apart is enough to differ.
    EXPECT_NE(Sample("2024-05-17 09:41:08"), original);
}

TEST(PlatformDescriptionTest, FromJsonRefusesOtherFormatVersions) {
    struct Case {
        const char* json;
        const char* logged;
    };
    // A missing version, an array and a string all log an empty version, so FromJson does not
    // throw on a non-object.
    const Case cases[] = {
        {R"({"version":"2.0.0","os":"linux"})", "Parsed invalid PlatformDescription version: 2.0.0"},
        {R"({})", "Parsed invalid PlatformDescription version: \n"},
        {R"([1,2])", "Parsed invalid PlatformDescription version: \n"},
        {R"("text")", "Parsed invalid PlatformDescription version: \n"},
    };
    for (const auto& c : cases) {
        PlatformDescription parsed;
        std::string out =
            CaptureLog([&] { parsed = PlatformDescription::FromJson(nlohmann::json::parse(c.json)); });
        EXPECT_NE(out.find(c.logged), std::string::npos) << c.json << " printed " << out;
        // A refused input yields a description with every field empty, which still reports format
        // version 1.0.0.
        EXPECT_EQ(parsed, PlatformDescription("", "", "", "", "", "", "")) << c.json;
        EXPECT_EQ(parsed.GetVersion(), "1.0.0");
    }
}

TEST(PlatformDescriptionTest, FromJsonMissingKeysReadEmptyAndWrongTypesThrow) {
    // Keys that are absent read as empty strings, while a number where a string belongs throws
    // json type_error out of FromJson.
    auto parsed = PlatformDescription::FromJson(nlohmann::json::parse(R"({"version":"1.0.0","os":"linux"})"));
    EXPECT_EQ(parsed.GetOs(), "linux");
    EXPECT_EQ(parsed.GetOsName(), "");
    EXPECT_EQ(parsed.GetDeviceId(), "");
    EXPECT_THROW(PlatformDescription::FromJson(nlohmann::json::parse(R"({"version":"1.0.0","arch":64})")),
                 nlohmann::json::type_error);
}

TEST(PlatformDescriptionTest, OsReleaseParsing) {
    // Comment lines, lines without '=' and lines with an empty key are dropped; quotes are
    // stripped and escaped quotes inside double quotes are undone, leaving four entries.
    auto values = ParseOsRelease(
        "# comment\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME='Debian'\n"
        "VERSION_ID=12\n"
        "QUOTED=\"say \\\"hi\\\"\"\n"
        "broken line\n"
        "=novalue\n");
    EXPECT_EQ(values["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(values["NAME"], "Debian");
    EXPECT_EQ(values["VERSION_ID"], "12");
    EXPECT_EQ(values["QUOTED"], "say \"hi\"");
    EXPECT_EQ(values.size(), 4u);
}

TEST(PlatformDescriptionTest, CurrentMachineIsValidLinux) {
    // Runs against the real machine, so it expects a Linux desktop host.
    auto current = PlatformDescription::FromCurrentMachine("machine-id");
    EXPECT_TRUE(current.IsValid());
    EXPECT_EQ(current.GetOs(), "linux");
    EXPECT_EQ(current.GetPlatformType(), "desktop");
    EXPECT_EQ(current.GetDeviceId(), "machine-id");
    EXPECT_EQ(current.GetTimestamp().size(), 19u);  // YYYY-MM-DD HH:MM:SS
}

}  // namespace
}  // namespace Kestro
