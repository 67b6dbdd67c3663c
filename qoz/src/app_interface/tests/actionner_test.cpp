/*
 * Tests the action registry. Do first judges the request's shape, then the type's name, and only
 * then runs the handler. A malformed request gives ACTION_INVALID_FORMAT and an unknown name gives
 * ACTION_UNSUPPORTED; neither runs the handler. A known type with no handler, a replaced handler
 * and a throwing handler each still give 0. The log name of an action type falls back to its
 * number.
 */
#include "app_interface/actionner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/kestro_error_codes.h"

namespace {

using nlohmann::json;
using QOZ::ActionType;

// Register installs a handler that records each args value it receives, so a test can check both
// whether the handler ran and what it was given.
struct ActionnerFixture : ::testing::Test {
    QOZ::Actionner registry;
    std::vector<json> calls;
    void Register() {
        registry.RegisterAction(ActionType::WindowVisibility, [this](const json& args) { calls.push_back(args); });
    }
};

TEST_F(ActionnerFixture, RequestsAreJudgedBeforeAnyHandlerRuns) {
    Register();
    struct Case {
        const char* name;
        json request;
        int32_t result;
        bool called;
    };
    // Missing args, a missing type, a non-object request, or a type that is not a string give
    // ACTION_INVALID_FORMAT. A string type that names no action, including the empty string, gives
    // ACTION_UNSUPPORTED. Only the exact name and its capitalised form reach the handler.
    const std::vector<Case> cases = {
        {"exact name", json{{"type", "windowVisibility"}, {"args", {{"visibility", "hidden"}}}}, 0, true},
        {"capitals", json{{"type", "WINDOWVISIBILITY"}, {"args", json::object()}}, 0, true},
        {"no args", json{{"type", "windowVisibility"}}, ACTION_INVALID_FORMAT, false},
        {"no type", json{{"args", json::object()}}, ACTION_INVALID_FORMAT, false},
        {"not an object", json::array({1, 2}), ACTION_INVALID_FORMAT, false},
        {"type is a number", json{{"type", 7}, {"args", json::object()}}, ACTION_INVALID_FORMAT, false},
        {"type is null", json{{"type", nullptr}, {"args", json::object()}}, ACTION_INVALID_FORMAT, false},
        {"one letter more", json{{"type", "windowVisibilityX"}, {"args", json::object()}}, ACTION_UNSUPPORTED,
         false},
        {"empty type", json{{"type", ""}, {"args", json::object()}}, ACTION_UNSUPPORTED, false},
        // Non-ASCII bytes are not folded: a same-length lookalike is refused.
        {"non-ASCII lookalike", json{{"type", "windowVisibilit\xc3\xbd"}, {"args", 1}}, ACTION_UNSUPPORTED, false},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the count reflects that one request alone.
        calls.clear();
        EXPECT_EQ(registry.Do(c.request), c.result) << c.name;
        EXPECT_EQ(calls.size(), c.called ? 1u : 0u) << c.name;
        if (c.called) {
            // The handler gets only the request's "args" value, not the whole request.
            EXPECT_EQ(calls[0], c.request["args"]) << c.name;
        }
    }
}

TEST_F(ActionnerFixture, KnownTypeWithoutHandlerIsAcceptedAndDoesNothing) {
    // Before anything is registered, a known type is already accepted with 0.
    EXPECT_EQ(registry.Do(json{{"type", "windowvisibility"}, {"args", json::object()}}), 0);
    Register();
    registry.UnregisterAction(ActionType::WindowVisibility);
    registry.UnregisterAction(ActionType::WindowVisibility);  // logged, harmless
    EXPECT_EQ(registry.Do(json{{"type", "windowvisibility"}, {"args", json::object()}}), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(ActionnerFixture, SecondRegistrationReplacesTheFirst) {
    int first = 0;
    registry.RegisterAction(ActionType::WindowVisibility, [&](const json&) { ++first; });
    Register();
    EXPECT_EQ(registry.Do(json{{"type", "windowVisibility"}, {"args", 1}}), 0);
    // The first handler never runs once a second one is registered for the same type.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ActionnerFixture, AThrowingHandlerDoesNotEscape) {
    registry.RegisterAction(ActionType::WindowVisibility, [](const json& args) { (void)args.at("missing"); });
    // args.at on a missing key throws, yet Do still returns 0, so a handler's failure never
    // changes the result.
    EXPECT_EQ(registry.Do(json{{"type", "windowVisibility"}, {"args", json::object()}}), 0);
}

TEST(ActionTypeTest, LogNames) {
    EXPECT_EQ(QOZ::ActionTypeLogName(ActionType::WindowVisibility), "WindowVisibility");
    // The cast value 9 is logged as its decimal digits.
    EXPECT_EQ(QOZ::ActionTypeLogName(static_cast<ActionType>(9)), "9");
}

}  // namespace
