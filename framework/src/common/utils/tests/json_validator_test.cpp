/*
 * Tests ValidateKeysAndTypes, which checks a JSON value against a template. Every template key
 * must be present with the same JSON type, nested objects are checked recursively, and extra keys
 * are allowed. An integer in the template accepts a floating value, but null, array and object are
 * each their own type. A missing key or a value that is not an object fails without logging. A
 * type mismatch logs one warning naming the innermost key.
 */
#include "utils/json_validator.h"

#include <gtest/gtest.h>

#include <string>

#include "logger/logger.h"

namespace KestroUtils {
namespace {

using nlohmann::json;

TEST(JsonValidatorTest, ChecksKeysAndTypes) {
    const json schema = json::parse(R"({"a": 1, "b": {"c": "text"}, "list": []})");
    const struct {
        const char* name;
        json value;
        bool valid;
        std::string logged;  // empty: nothing logged
    } cases[] = {
        {"number kinds match, extra member ignored",
         json::parse(R"({"a": 2.5, "b": {"c": "x"}, "list": [1, 2], "z": 3})"), true, ""},
        {"wrong type", json::parse(R"({"a": "2", "b": {"c": "x"}, "list": []})"), false,
         "Invalid key [a] type: expected number, got string"},
        {"missing key", json::parse(R"({"b": {"c": "x"}, "list": []})"), false, ""},
        {"nested mismatch", json::parse(R"({"a": 1, "b": {"c": 5}, "list": []})"), false,
         "Invalid key [c] type: expected string, got number"},
        {"not an object", json("text"), false, ""},
        {"array where an object is expected", json::parse(R"({"a": 1, "b": [], "list": []})"), false,
         "Invalid key [b] type: expected object, got array"},
        {"null is its own type", json::parse(R"({"a": null, "b": {"c": "x"}, "list": []})"), false,
         "Invalid key [a] type: expected number, got null"},
    };
    // The console fallback is on only for this loop, so that warnings reach stdout, where
    // CaptureStdout can compare them exactly.
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true);
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ValidateKeysAndTypes(c.value, schema), c.valid) << c.name;
        const auto log = ::testing::internal::GetCapturedStdout();
        if (c.logged.empty()) {
            EXPECT_EQ(log, "") << c.name;
        } else {
            EXPECT_EQ(log, "[warni] " + c.logged + "\n") << c.name;
        }
    }
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
}

// An empty template has no keys to check, so any value passes, even one that is not an object.
TEST(JsonValidatorTest, EmptyTemplatePassesAnything) {
    for (const json& value : {json("text"), json(nullptr), json::array(), json::object()}) {
        EXPECT_TRUE(ValidateKeysAndTypes(value, json::object())) << value.dump();
    }
}

}  // namespace
}  // namespace KestroUtils
