// The page's script run under Node with a recording binding: which calls
// throw "bad arguments", what each posts, callback ids, delivery of events
// and completions, and the read-only event object. Every posted call is
// then fed to the C++ binding, so both ends are checked to agree.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/binding/cef_v8_binding.h"
#include "helper/binding/page_stub.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"

namespace KestroHelper {
namespace {

using Json = nlohmann::json;

// Origin the stub is built for; the harness also reports it as location.origin, so the stub
// activates.
constexpr const char* kOrigin = "https://overlay.example";

// One JavaScript expression evaluated by the harness, with the expected exception message and
// first posted text, empty when none is expected.
struct StubCase {
    const char* call;
    // The exception's message, or empty.
    const char* thrown;
    // The posted text, or empty when nothing was posted.
    const char* posted;
};

// A posted text is [name, typed arguments, callback id or null]. Ids 0 to 3 go in order to the
// calls that pass a function and post, so a throwing call takes none. The int cases show the
// accepted range: 2147483648 and -0 throw, but -2147483648 posts. For quit, a non-bool argument is
// left out of the post, and a function argument is never called.
const std::vector<StubCase> kCases = {
    {"kestro.grabMouse(true)", "", R"(["grabMouse",[["bool",true]],null])"},
    {"kestro.grabMouse(true, function () {})", "", R"(["grabMouse",[["bool",true]],0])"},
    {"kestro.grabMouse(1)", "bad arguments", ""},
    {"kestro.grabMouse(true, 1)", "bad arguments", ""},
    {"kestro.grabMouse()", "bad arguments", ""},
    {"kestro.getVmStats(-0)", "bad arguments", ""},
    {"kestro.getVmStats(2147483648)", "bad arguments", ""},
    {"kestro.getVmStats(-2147483648)", "", R"(["getVmStats",[["int",-2147483648]],null])"},
    {"kestro.getVmStats(1.5)", "bad arguments", ""},
    {"kestro.getVmStats('1')", "bad arguments", ""},
    {"kestro.setBitrateRatio(NaN)", "bad arguments", ""},
    {"kestro.setBitrateRatio(Infinity)", "bad arguments", ""},
    {"kestro.setBitrateRatio(0.75)", "", R"(["setBitrateRatio",[["double",0.75]],null])"},
    {"kestro.openURL('')", "", R"(["openURL",[["string",""]],null])"},
    {"kestro.enableClipboardSync(false)", "", R"(["enableClipboardSync",[["bool",false]],null])"},
    {"kestro.displaySetResolution(2, 1080, 1920, 59.94, 1.5, function () {})", "",
     R"(["displaySetResolution",[["int",2],["uint",1080],["uint",1920],["double",59.94],["double",1.5]],1])"},
    {"kestro.displaySetResolution(2, 65536, 1920, 60, 1)", "bad arguments", ""},
    {"kestro.displaySetResolution(2, -1, 1920, 60, 1)", "bad arguments", ""},
    {"kestro.displaySetResolution(2, 1080, 1920, '60', 1)", "bad arguments", ""},
    {"kestro.sendMetric('m', '1', '{}', function () {})", "",
     R"(["sendMetric",[["string","m"],["string","1"],["string","{}"]],2])"},
    {"kestro.sendMetric('m', 1, '{}')", "bad arguments", ""},
    {"kestro.displayReset(function () {}, 5)", "", R"(["displayReset",[],3])"},
    {"kestro.displayReset(1)", "bad arguments", ""},
    {"kestro.quit()", "", R"(["quit",[],null])"},
    {"kestro.quit(false)", "", R"(["quit",[["bool",false]],null])"},
    {"kestro.quit('yes')", "", R"(["quit",[],null])"},
    {"kestro.quit(function () { throw new Error('called'); })", "", R"(["quit",[],null])"},
    {"kestro.setEventListener(1)", "bad arguments", ""},
    {"kestro.setEventListener()", "bad arguments", ""},
};

// Fakes self, top, location and a recording binding, then runs the stub with vm.runInThisContext.
// It records whether the binding was removed, and for each case the thrown message, the posts made
// and whether the result was undefined. It then gets a callback id from the last post of
// fetchGlobalState and delivers completions around an "unregistered" message. Finally it delivers
// an event and probes which of its properties can be written.
constexpr const char* kHarness = R"JS(
"use strict";
const fs = require("fs");
const [stubPath, casesPath] = process.argv.slice(2);
const posted = [];
globalThis.self = globalThis;
globalThis.top = globalThis;
globalThis.location = { origin: "https://overlay.example" };
globalThis.__binding = (text) => posted.push(text);
require("vm").runInThisContext(fs.readFileSync(stubPath, "utf8"));
const out = { bindingGone: !("__binding" in globalThis), cases: [] };
for (const call of JSON.parse(fs.readFileSync(casesPath, "utf8"))) {
  const before = posted.length;
  let thrown = "";
  let result;
  try { result = eval(call); } catch (e) { thrown = e.message; }
  out.cases.push({ thrown, posted: posted.slice(before), undef: result === undefined });
}
// Delivery: callbacks with their `this`, the listener with read-only data.
const seen = [];
kestro.fetchGlobalState(function (error) { seen.push(["cb", error, this === kestro]); });
const id = JSON.parse(posted[posted.length - 1])[2];
let event = null;
kestro.setEventListener(function (ev) { event = ev; seen.push(["event", JSON.stringify(ev), this === kestro]); });
const deliver = globalThis.__deliver;
deliver(["completed", id, null]);
deliver(["completed", id, "WINDOW_NOT_FOUND"]);
deliver(["unregistered", id]);
deliver(["completed", id, null]);
deliver(["event", { type: "capabilities", data: { capabilities: ["gamepads"], nested: { a: 1 } } }]);
let assignThrew = false;
try { event.data.nested.a = 2; } catch (e) { assignThrew = e instanceof TypeError; }
event.data.capabilities[0] = "changed";
const d = Object.getOwnPropertyDescriptor(event.data, "nested");
const e = Object.getOwnPropertyDescriptor(event.data.capabilities, "0");
out.delivery = {
  seen, assignThrew, nestedStill: event.data.nested.a,
  descriptor: [d.writable, d.enumerable, d.configurable], element: [e.writable, event.data.capabilities[0]],
  deliveryHidden: !Object.keys(globalThis).includes("__deliver"),
};
process.stdout.write(JSON.stringify(out) + "\n");
)JS";

class PageStubTest : public ::testing::Test {
  protected:
    // The stub uses "__binding" and "__deliver", the names the harness installs and calls. Output
    // is parsed with exceptions off, so unparsable output yields a value the is_object assertion
    // rejects.
    Json Run(const std::string& origin) {
        const std::string stub = dir.File("stub.js");
        const std::string cases = dir.File("cases.json");
        const std::string harness = dir.File("harness.js");
        std::ofstream(stub) << BuildPageStub({"__binding", "__deliver"}, origin);
        Json calls = Json::array();
        for (const auto& c : kCases) {
            calls.push_back(c.call);
        }
        std::ofstream(cases) << calls.dump();
        std::ofstream(harness) << kHarness;
        const auto result = KestroTest::RunCommand({"/usr/bin/node", harness, stub, cases});
        EXPECT_EQ(result.status, 0);
        return Json::parse(result.output, nullptr, false);
    }
    KestroTest::TempDir dir;
};

// Counts sends and accepts every one, so binding.Execute can succeed without a real frame.
class AcceptingFrame : public KestroPlatform::CefFrame {
  public:
    bool SendProcessMessage(KestroPlatform::CefProcessId,
                            const KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage>&) override {
        ++sent;
        return true;
    }
    int sent = 0;
};

// Always valid and accepts every function execution, letting CefV8Binding run without a script
// engine.
class NullContext : public CefV8Context {
  public:
    bool IsValid() const override { return true; }
    bool ExecuteFunction(const std::string&) override { return true; }
};

TEST_F(PageStubTest, CallsThrowOrPostAndTheCppChecksAgree) {
    const Json out = Run(kOrigin);
    ASSERT_TRUE(out.is_object());
    // The stub takes the binding name off globalThis after capturing it.
    EXPECT_TRUE(out["bindingGone"].get<bool>());
    ASSERT_EQ(out["cases"].size(), kCases.size());

    auto frame = std::make_shared<AcceptingFrame>();
    CefV8Binding binding(frame, std::make_shared<NullContext>());
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const Json& got = out["cases"][i];
        const StubCase& c = kCases[i];
        EXPECT_EQ(got["thrown"].get<std::string>(), c.thrown) << c.call;
        // A call that did not throw must evaluate to undefined.
        EXPECT_TRUE(got["undef"].get<bool>() || *c.thrown) << c.call;
        const std::string posted = got["posted"].empty() ? "" : got["posted"][0].get<std::string>();
        EXPECT_EQ(posted, c.posted) << c.call;
        // No call may post more than once.
        EXPECT_LE(got["posted"].size(), 1u) << c.call;
        if (!posted.empty()) {
            // Each text the script posted must also pass the C++ checks; with no refusals counted
            // afterwards, both ends agree on every case.
            EXPECT_EQ(binding.Execute(posted), true) << c.call;
        }
    }
    EXPECT_EQ(binding.RefusedCalls(), 0u);

    const Json& delivery = out["delivery"];
    // Both completions reach the callback with this bound to kestro, and the completion after
    // "unregistered" is absent. The event is passed as delivered, also with this set to kestro.
    EXPECT_EQ(
        delivery["seen"].dump(),
        R"([["cb",null,true],["cb","WINDOW_NOT_FOUND",true],["event","{\"type\":\"capabilities\",\"data\":{\"capabilities\":[\"gamepads\"],\"nested\":{\"a\":1}}}",true]])");
    EXPECT_TRUE(delivery["assignThrew"].get<bool>());
    EXPECT_EQ(delivery["nestedStill"], 1);
    // The nested object property is not writable but stays enumerable and configurable.
    EXPECT_EQ(delivery["descriptor"].dump(), "[false,true,true]");
    // Array elements stay writable: capabilities[0] now reads "changed".
    EXPECT_EQ(delivery["element"].dump(), R"([true,"changed"])");
    // __deliver is not among globalThis's enumerable keys.
    EXPECT_TRUE(delivery["deliveryHidden"].get<bool>());
}

TEST_F(PageStubTest, AnotherOriginGetsNothing) {
    // The probe reports an origin other than the one the stub was built for. The stub then defines
    // no kestro object and leaves __binding in place as a function.
    std::ofstream(dir.File("probe.js"))
        << "globalThis.self = globalThis; globalThis.top = globalThis;\n"
           "globalThis.location = { origin: 'https://evil.example' };\n"
           "globalThis.__binding = () => {};\n"
           "require('vm').runInThisContext(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
           "process.stdout.write(String(typeof kestro) + ' ' + typeof __binding);\n";
    std::ofstream(dir.File("stub.js")) << BuildPageStub({"__binding", "__deliver"}, kOrigin);
    const auto result = KestroTest::RunCommand({"/usr/bin/node", dir.File("probe.js"), dir.File("stub.js")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "undefined function");
}

TEST(PageStub, NamesEnterTheScriptOnlyAsStringLiterals) {
    // Names and the origin contain quotes and script text, and one name looks like a template
    // marker. Each must appear only inside an escaped double-quoted string literal.
    const std::string stub = BuildPageStub({"a\"];alert(1);//", "@@ORIGIN@@"}, "https://x\"+y");
    EXPECT_NE(stub.find(R"("a\"];alert(1);//")"), std::string::npos);
    EXPECT_NE(stub.find(R"("@@ORIGIN@@")"), std::string::npos);
    EXPECT_NE(stub.find(R"("https://x\"+y")"), std::string::npos);
}

}  // namespace
}  // namespace KestroHelper
