// Tables of the VM proxy vocabulary: notification values, client records,
// VM status words, the manager's install and response statuses, the
// templates' edge cases and the log form of bodies.
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "utils/json_validator.h"
#include "vmproxy/forward_callback.h"
#include "vmproxy/src/model/kestro_status.h"
#include "vmproxy/vm_proxy_connected_client.h"
#include "vmproxy/vm_proxy_log.h"
#include "vmproxy/vm_proxy_notification.h"
#include "vmproxy/vm_proxy_templates.h"

namespace {

using Kestro::VmProxyNotification;
using nlohmann::json;
namespace T = Kestro::VmProxyTemplates;

// 0 maps to index 0, values 100..110 map to indices 1..11 and values 200..210 map to indices
// 12..22; for example 104 gives 1 + 4 = 5 and 210 gives 12 + 10 = 22. Values in the gaps, such as
// 111, 199 and 211, have no index and are formatted as their number. -1 prints as 4294967295, so
// it is formatted as an unsigned 32-bit value.
TEST(VmProxyNotificationTest, IndexAndNames) {
    struct Case {
        int32_t value;
        std::optional<std::size_t> index;
        std::string name;
    };
    const Case cases[] = {
        {0, 0, "kVmProxyUndefined"},           {100, 1, "kVmProxyStarted"},
        {104, 5, "kVmProxySslError"},          {110, 11, "kVmProxySSEConnectionFailed"},
        {200, 12, "kVmProxyVmConnected"},      {210, 22, "kVmProxyVmDisplayIsReady"},
        {111, std::nullopt, "111"},            {199, std::nullopt, "199"},
        {211, std::nullopt, "211"},            {-1, std::nullopt, "4294967295"},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<VmProxyNotification>(c.value);
        EXPECT_EQ(Kestro::VmProxyNotificationIndex(n), c.index) << c.value;
        EXPECT_EQ(fmt::format("{}", n), c.name) << c.value;
    }
}

TEST(VmProxyConnectedClientTest, RecordsAreReadWithTheirDefaults) {
    using Kestro::ClientKind;
    struct Case {
        json element;
        ClientKind kind;
        std::vector<std::string> permissions;
        bool active;
        std::string id;
    };
    // Null, number and empty inputs all give the defaults: Main, no permissions, active and an
    // empty id. Fields of the wrong type fall back to their defaults too. "launcher-2" reads as
    // Launcher but "Launcher" falls back to Main. An empty permissions array becomes {"all"}, a
    // bare string is ignored, and non-string elements are dropped.
    const Case cases[] = {
        {json::object(), ClientKind::Main, {}, true, ""},
        {json(nullptr), ClientKind::Main, {}, true, ""},
        {json(5), ClientKind::Main, {}, true, ""},
        {{{"type", "secondary"}, {"id", "s"}}, ClientKind::Secondary, {}, true, "s"},
        {{{"type", "usb"}, {"active", false}}, ClientKind::Usb, {}, false, ""},
        {{{"type", "launcher"}}, ClientKind::Launcher, {}, true, ""},
        {{{"type", "launcher-2"}}, ClientKind::Launcher, {}, true, ""},
        {{{"type", "Launcher"}}, ClientKind::Main, {}, true, ""},
        {{{"type", 3}, {"id", 4}, {"active", "no"}}, ClientKind::Main, {}, true, ""},
        {{{"permissions", json::array()}}, ClientKind::Main, {"all"}, true, ""},
        {{{"permissions", "video"}}, ClientKind::Main, {}, true, ""},
        {{{"permissions", {"video", 3, "audio"}}}, ClientKind::Main, {"video", "audio"}, true, ""},
    };
    for (const auto& c : cases) {
        const auto record = Kestro::VmProxyConnectedClient::FromJson(c.element);
        EXPECT_EQ(record.kind(), c.kind) << c.element;
        EXPECT_EQ(record.permissions(), c.permissions) << c.element;
        EXPECT_EQ(record.active(), c.active) << c.element;
        EXPECT_EQ(record.id(), c.id) << c.element;
    }
}

TEST(VmProxyConnectedClientTest, VmStatusWords) {
    // Matching is case-sensitive, so "Running" and the empty word give Undefined. "running" and
    // "started" both map to VmStarted, and "reboot" and "rebooting" both map to VmReboot.
    const std::pair<const char*, VmProxyNotification> cases[] = {
        {"running", VmProxyNotification::kVmProxyVmStarted},   {"started", VmProxyNotification::kVmProxyVmStarted},
        {"reboot", VmProxyNotification::kVmProxyVmReboot},     {"rebooting", VmProxyNotification::kVmProxyVmReboot},
        {"reachable", VmProxyNotification::kVmProxyVmReachable}, {"Running", VmProxyNotification::kVmProxyUndefined},
        {"", VmProxyNotification::kVmProxyUndefined},
    };
    for (const auto& [word, value] : cases) EXPECT_EQ(Kestro::EnumFromString(word), value) << word;
}

TEST(KestroStatusTest, InstallationStatusLookup) {
    using kestrostatus::InstallationStatus;
    EXPECT_EQ(kestrostatus::InstallationStatusFromString("installssucceeded"), InstallationStatus::InstallsSucceeded);
    // A word that differs in case and has a trailing space is not matched, and neither is the
    // empty string.
    EXPECT_EQ(kestrostatus::InstallationStatusFromString("InstallsSucceeded "), std::nullopt);
    EXPECT_EQ(kestrostatus::InstallationStatusFromString(""), std::nullopt);
    EXPECT_EQ(kestrostatus::InstallationStatusFromString("ResetingMornflakeFailureCounterRegistryKeyFailed"),
              InstallationStatus::ResetingMornflakeFailureCounterRegistryKeyFailed);
    // These checks pin the numbers 54 and 35 to their names, so the numeric values cannot silently
    // shift.
    EXPECT_EQ(static_cast<int>(InstallationStatus::WaitingForMornflakeScriptCompletionFailed), 54);
    EXPECT_EQ(kestrostatus::InstallationStatusName(static_cast<InstallationStatus>(35)),
              "ResetingMornflakeFailureCounterRegistryKeyFailed");
}

TEST(KestroStatusTest, ResponseStatusesByWord) {
    using kestrostatus::ResponseStatusType;
    struct Case {
        json response;
        ResponseStatusType type;
        std::string detail;  // word, antivirus or megabytes
    };
    // Unknown words keep their text in Undefined. Unknown words containing "error_mornflake"
    // become MornflakeUnhandled and keep the word. Disk-full reads data.megabytes-to-free and
    // falls back to 0 when it is missing or not a number. The antivirus name comes from the
    // top-level "installed-blacklisted-av" key. A non-string value or a non-object response gives
    // Undefined with an empty word.
    const Case cases[] = {
        {{{"value", "yes"}}, ResponseStatusType::Yes, ""},
        {{{"value", "YES"}}, ResponseStatusType::Undefined, "YES"},
        {{{"value", "error_mornflake_clean_sync"}}, ResponseStatusType::ErrorMornflakeCleanSync, ""},
        {{{"value", "error_mornflake_new"}}, ResponseStatusType::MornflakeUnhandled, "error_mornflake_new"},
        {{{"value", "x_error_mornflake_y"}}, ResponseStatusType::MornflakeUnhandled, "x_error_mornflake_y"},
        {{{"value", "error_disk_full"}}, ResponseStatusType::ErrorDiskFull, "0"},
        {{{"value", "error_disk_full"}, {"data", {{"megabytes-to-free", 512}}}}, ResponseStatusType::ErrorDiskFull,
         "512"},
        {{{"value", "error_disk_full"}, {"data", {{"megabytes-to-free", "lots"}}}}, ResponseStatusType::ErrorDiskFull,
         "0"},
        {{{"value", "error_blacklisted_av_installed"}, {"installed-blacklisted-av", "av"}, {"data", {{"x", 1}}}},
         ResponseStatusType::ErrorBlacklistedAvInstalled, "av"},
        {{{"value", "error_get_blacklisted_av"}}, ResponseStatusType::ErrorGetBlacklistedAv, ""},
        {{{"value", 7}}, ResponseStatusType::Undefined, ""},
        {json::array(), ResponseStatusType::Undefined, ""},
    };
    for (const auto& c : cases) {
        const auto status = kestrostatus::MakeResponseStatus(c.response);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->type, c.type) << c.response;
        std::string detail;
        // Each cast picks out the one detail field its subtype carries. A response whose type has
        // no subtype leaves detail empty.
        if (auto* u = dynamic_cast<kestrostatus::ResponseStatusUndefined*>(status.get())) detail = u->word;
        if (auto* m = dynamic_cast<kestrostatus::ResponseStatusMornflakeUnhandled*>(status.get())) detail = m->word;
        if (auto* d = dynamic_cast<kestrostatus::ResponseStatusErrorDiskFull*>(status.get()))
            detail = std::to_string(d->megabytesToFree);
        if (auto* a = dynamic_cast<kestrostatus::ResponseStatusErrorBlacklistedAntivirusInstalled*>(status.get()))
            detail = a->antivirus;
        EXPECT_EQ(detail, c.detail) << c.response;
    }
}

TEST(VmProxyTemplatesTest, EdgeCasesOfTheShapes) {
    struct Case {
        const json* shape;
        json document;
        bool passes;
    };
    // Number fields accept 4.5 but not "4". List data must be an array, but its elements are not
    // checked. Metric metadata must be an object. SSE data must be an object.
    const Case cases[] = {
        {&T::StatusTemplate, {{"data", {{"reachable", true}, {"streamer_up", true}, {"vm_status", "x"}}}, {"meta", json::object()}}, false},
        {&T::AddUsbDeviceTemplate, {{"data", {{"id", "d"}, {"port", 4.5}}}}, true},
        {&T::AddUsbDeviceTemplate, {{"data", {{"id", "d"}, {"port", "4"}}}}, false},
        {&T::ListClientsTemplate, {{"data", {1, "x", json::object()}}, {"meta", {{"total", 1}, {"count", 1}}}}, true},
        {&T::ListClientsTemplate, {{"data", json::object()}, {"meta", {{"total", 1}, {"count", 1}}}}, false},
        {&T::MetricTemplate, {{"metadata", {{"a", {1, 2}}}}, {"name", "n"}, {"privacy", "PUBLIC"}, {"timestamp", 1.5}, {"values", json::object()}, {"version", 1}}, true},
        {&T::MetricTemplate, {{"metadata", json::array()}, {"name", "n"}, {"privacy", "PUBLIC"}, {"timestamp", 1}, {"values", json::object()}, {"version", 1}}, false},
        {&T::SseDataTemplate, json::array({"type"}), false},
        {&T::SseDataTemplate, json("type"), false},
        {&T::ForwardEventTemplate, {{"type", "forward"}, {"id", "f"}, {"data", {{"err", 0}}}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KestroUtils::ValidateKeysAndTypes(c.document, *c.shape), c.passes) << c.document;
    }
    EXPECT_EQ(T::ForwardValueTemplate("get_version"), &T::ForwardStringValueTemplate);
    // A command with no value shape gives nullptr rather than a shape.
    EXPECT_EQ(T::ForwardValueTemplate("is_streamer_reachable"), nullptr);
}

TEST(ForwardCallbackTest, EachKindGetsItsValueOrItsDefaults) {
    std::vector<std::string> calls;
    const Kestro::ForwardCallback callbacks[] = {
        Kestro::ForwardTextCallback([&](int c, std::string_view t) { calls.push_back(fmt::format("text {} {}", c, t)); }),
        Kestro::ForwardStatusCallback([&](int c, std::unique_ptr<kestrostatus::ResponseStatus> s) {
            calls.push_back(fmt::format("status {} {}", c, s ? static_cast<int>(s->type) : -1));
        }),
        Kestro::ForwardBoolCallback([&](int c, bool v) { calls.push_back(fmt::format("bool {} {}", c, v)); }),
        Kestro::ForwardInstallCallback([&](int c, kestrostatus::InstallationStatus s, std::string_view n,
                                           std::string_view v, int a, int b, int d, int e) {
            calls.push_back(fmt::format("install {} {} {} {} {} {} {} {}", c, static_cast<int>(s), n, v, a, b, d, e));
        }),
    };
    // The string "v" fits only the text callback; the other three get their defaults: a null
    // status (printed -1), false, and install 0 with empty strings and -1 numbers.
    for (const auto& cb : callbacks) Kestro::DeliverForwardResult(cb, 0, std::string("v"));
    // A ForwardFailure passes its code, here 3, together with the same defaults to every kind, so
    // the text callback gets an empty string.
    for (const auto& cb : callbacks) Kestro::DeliverForwardResult(cb, 3, Kestro::ForwardFailure{});
    Kestro::DeliverForwardResult(callbacks[2], 0, true);
    Kestro::DeliverForwardResult(callbacks[1], 0,
                                 std::make_unique<kestrostatus::ResponseStatus>(kestrostatus::ResponseStatusType::Yes));
    const std::vector<std::string> expected = {
        "text 0 v", "status 0 -1", "bool 0 false", "install 0 0   -1 -1 -1 -1",
        "text 3 ", "status 3 -1", "bool 3 false", "install 3 0   -1 -1 -1 -1",
        "bool 0 true", "status 0 1",
    };
    EXPECT_EQ(calls, expected);
}

TEST(VmProxyLogTest, SecretsAreRedactedEvenInCutOrMalformedBodies) {
    const std::string secret = "S3cr3tS3cr3tS3cr3tS3cr3t";
    // The cases cover secrets in a normal body, a body cut mid-string with spaces around the
    // colon, a nested password, a value with an escaped quote, and an Authorization header line.
    const std::string texts[] = {
        R"({"data":{"streamingtoken":")" + secret + R"(","id":"x"}})",
        R"({"data":{"tlskey" : ")" + secret,
        R"({"value":{"appPassword":")" + secret + R"("}})",
        R"({"spice_secret":")" + secret + R"(\"x"})",
        "Authorization: Bearer " + secret,
    };
    for (const auto& text : texts) {
        const std::string logged = Kestro::VmProxyTextForLog(text);
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
        // "r3tS3" spans two repeats of the secret, so a partly kept secret is also caught.
        EXPECT_EQ(logged.find("r3tS3"), std::string::npos) << logged;
    }
    EXPECT_EQ(Kestro::VmProxyTextForLog(R"({"id":"abc"})"), R"({"id":"abc"})");
    const std::string longText(5000, 'a');
    const std::string logged = Kestro::VmProxyTextForLog(longText);
    // A 5000-byte body is cut to under kMaxLoggedBodyBytes + 32 bytes, and the logged text still
    // names the original size.
    EXPECT_LT(logged.size(), Kestro::kMaxLoggedBodyBytes + 32);
    EXPECT_NE(logged.find("5000 bytes"), std::string::npos);
}

}  // namespace
