/*
 * Unit tests for the engine helpers, most feeding a table of inputs to one function and checking
 * the exact result. The compute host domain test changes process-wide state and sets the default
 * domain back at its end, so the other host-name cases keep seeing the default.
 */
#include "engine_utils/engine_utils.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

using KestroTest::CaptureLog;
using KestroTest::Contains;

namespace {

TEST(ToHexString, UpperCaseTwoDigitsPerByte) {
    const std::uint8_t three[] = {0x00, 0x10, 0xAB};
    const std::uint8_t two[] = {0x0A, 0xFF};
    EXPECT_EQ(ToHexString(three, 3), "0010AB");
    EXPECT_EQ(ToHexString(two, 2), "0AFF");
    EXPECT_EQ(ToHexString(two, 0), "");
    EXPECT_EQ(ToHexString(nullptr, 4), "");
}

// The 8-4-4-4-12 layout: hyphens at fixed places, lower-case hexadecimal
// digits elsewhere.
TEST(GenerateDevId, UuidLayoutAndNoRepeats) {
    std::set<std::string> seen;
    // Every nibble position should take more than one value over many ids: a
    // generator that leaves bytes fixed (or reuses a seed) shows here.
    std::vector<std::set<char>> valuesAt(40);
    // Draws 200 ids in a row. Each must be 40 characters long, start with "dev-" and differ from
    // every earlier one; the set insert reports a repeat.
    for (int i = 0; i < 200; ++i) {
        const std::string id = GenerateDevId();
        ASSERT_EQ(id.size(), 40u) << id;
        EXPECT_EQ(id.substr(0, 4), "dev-") << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
        for (std::size_t at = 4; at < id.size(); ++at) {
            valuesAt[at].insert(id[at]);
        }
    }
    for (std::size_t at = 4; at < 40; ++at) {
        // Offsets 12, 17, 22 and 27 must always hold a hyphen. Every other offset must show more
        // than 4 distinct characters over the 200 ids, each in 0-9 or a-f.
        if (at == 12 || at == 17 || at == 22 || at == 27) {
            EXPECT_EQ(valuesAt[at], std::set<char>{'-'}) << at;
        } else {
            EXPECT_GT(valuesAt[at].size(), 4u) << at;
            for (char c : valuesAt[at]) {
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << at << ": " << c;
            }
        }
    }
}

TEST(GetCommandLineValue, ExactOptionNamesOnly) {
    // Cases cover both option forms and an empty value. They also cover a value containing '=',
    // names that only share a prefix, the first of two occurrences winning and a following option
    // taken as the value.
    const struct {
        std::vector<const char*> args;
        const char* name;
        const char* value;
    } cases[] = {
        {{"prog", "--host=x"}, "host", "x"},
        {{"prog", "--host", "y"}, "host", "y"},
        {{"prog", "--host"}, "host", ""},
        {{"prog", "--host="}, "host", ""},
        {{"prog", "--host=a=b"}, "host", "a=b"},
        {{"prog", "--hostname", "z"}, "host", ""},
        {{"prog", "--hostname=z", "--host", "h"}, "host", "h"},
        {{"prog", "--port", "1", "--port", "2"}, "port", "1"},
        {{"prog", "-host", "x"}, "host", ""},
        {{"prog", "host", "x"}, "host", ""},
        {{"prog"}, "host", ""},
        {{"prog", "--token", "--host", "h"}, "token", "--host"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetCommandLineValue(static_cast<int>(c.args.size()), c.args.data(), c.name), c.value)
            << c.args.back();
    }
    // A null argv gives an empty string before argc is looked at.
    EXPECT_EQ(GetCommandLineValue(0, nullptr, "host"), "");
    // A mutable char* array must also convert to the const char* const* parameter.
    char program[] = "prog";
    char option[] = "--ip=1.2.3.4";
    char* mutableArgv[] = {program, option};
    EXPECT_EQ(GetCommandLineValue(2, mutableArgv, "ip"), "1.2.3.4");
}

TEST(ParseComputeHostName, WholeNameMustMatch) {
    // Runs with the default domain. Suffixes may span several labels or be empty. Upper-case
    // regions, other domains, a missing host label, a missing dot before the suffix or any
    // character outside the host-name set give empty results.
    const struct {
        const char* host;
        const char* region;
        const char* suffix;
    } cases[] = {
        {"vm-12.eu1.compute.kestro.net", "eu1", "net"},
        {"a.b.us2.compute.kestro.example.org", "us2", "example.org"},
        {"vm.eu1.compute.kestro.", "eu1", ""},
        {"vm.EU1.compute.kestro.net", "", ""},
        {"vm.eu1.compute.other.net", "", ""},
        {"vm.eu1.computeXkestro.net", "", ""},
        {"eu1.compute.kestro.net", "", ""},
        {"vm.eu1.compute.kestro", "", ""},
        {"evil\nvm.eu1.compute.kestro.net", "", ""},
        {"vm.eu1.compute.kestro.net/path", "", ""},
        {"vm.eu1.compute.kestro.net;rm", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto [region, suffix] = ParseComputeHostName(c.host);
        EXPECT_EQ(region, c.region) << c.host;
        EXPECT_EQ(suffix, c.suffix) << c.host;
    }
}

TEST(ParseComputeHostName, DomainIsADeploymentSetting) {
    // Setting a domain changes what every later parse accepts, and the default domain stops
    // matching.
    EXPECT_TRUE(SetComputeHostDomain("hosts.cloud-1"));
    EXPECT_EQ(ParseComputeHostName("vm.eu1.hosts.cloud-1.net"),
              std::make_pair(std::string("eu1"), std::string("net")));
    EXPECT_EQ(ParseComputeHostName("vm.eu1.compute.kestro.net").first, "");

    // Each bad value fails IsTwoLabelDomain: no dot, a second dot, a '*', an upper-case letter, an
    // empty string. Each refusal must log and leave "hosts.cloud-1" in force, which the next check
    // confirms.
    for (const char* bad : {"one", "a.b.c", "a.*", "A.b", ""}) {
        std::string out = CaptureLog([&] { EXPECT_FALSE(SetComputeHostDomain(bad)) << bad; });
        EXPECT_TRUE(Contains(out, "[error] Invalid compute host domain")) << out;
    }
    EXPECT_EQ(ParseComputeHostName("vm.eu1.hosts.cloud-1.net").first, "eu1");
    // Restores the default so later tests in the same process see it.
    EXPECT_TRUE(SetComputeHostDomain(kDefaultComputeHostDomain));
}

TEST(NormalizeVector, UnitLengthOrUntouchedZero) {
    const struct {
        float x, y;
        float length, nx, ny;
    } cases[] = {
        {3.0f, 4.0f, 5.0f, 0.6f, 0.8f},
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {-2.0f, 0.0f, 2.0f, -1.0f, 0.0f},
        {1e30f, 1e30f, 1.41421356e30f, 0.70710678f, 0.70710678f},  // no overflow on the way
    };
    // The 1e30 case expects a length of about 1.414e30, so squaring must not overflow to infinity
    // on the way.
    for (const auto& c : cases) {
        float x = c.x;
        float y = c.y;
        const float length = NormalizeVector(x, y);
        EXPECT_FLOAT_EQ(length, c.length) << c.x << "," << c.y;
        EXPECT_FLOAT_EQ(x, c.nx) << c.x << "," << c.y;
        EXPECT_FLOAT_EQ(y, c.ny) << c.x << "," << c.y;
    }
}

TEST(ParseSessionDate, ValidAndImpossibleDates) {
    using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
    // Leap days are tested both ways. Hour 24, minute 60, a date without a time, empty text and
    // garbage must all give no value.
    const struct {
        const char* text;
        std::optional<std::int64_t> epochSeconds;
    } cases[] = {
        {"2024-02-29T23:59:59", 1709251199},
        {"1970-01-01T00:00:00", 0},
        {"2023-02-29T12:00:00", std::nullopt},
        {"2024-02-30T12:00:00", std::nullopt},
        {"2024-01-01T24:00:00", std::nullopt},
        {"2024-01-01T12:60:00", std::nullopt},
        {"2024-01-01", std::nullopt},
        {"", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<Seconds> parsed = ParseSessionDate(c.text, "%FT%T");
        // ASSERT ends the check on a presence mismatch, so the dereference below only runs when
        // both sides hold a value.
        ASSERT_EQ(parsed.has_value(), c.epochSeconds.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->time_since_epoch().count(), *c.epochSeconds) << c.text;
        }
    }
}

}  // namespace
