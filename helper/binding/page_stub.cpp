/*
 * Builds the page script. A JSON table of the page commands is made from the shared command specs,
 * and the fixed script text has its @@NAME@@ placeholders filled with JSON literals and that
 * table. The result is wrapped in a function that runs at once. KindTag and CommandTableJson turn
 * each command's expected argument kinds into the tags that the script's TESTS object checks, Fill
 * makes one pass over the text, and BuildPageStub ties them together; nothing is kept between
 * calls.
 */
#include "helper/binding/page_stub.h"

#include <map>

#include <nlohmann/json.hpp>

#include "helper/binding/callback_table.h"
#include "helper/binding/page_call.h"
#include "overlay_protocol/page_commands.h"

namespace KestroHelper {

namespace {

// Maps a kind to the key of its test in the script's TESTS object, so these five tags and the
// script's five tests must name the same kinds.
const char* KindTag(PageValueKind kind) {
    switch (kind) {
        case PageValueKind::Bool:
            return "bool";
        case PageValueKind::Int:
            return "int";
        case PageValueKind::UInt:
            return "uint";
        case PageValueKind::Double:
            return "double";
        case PageValueKind::String:
            return "string";
    }
    // Reached only for a value outside the named kinds; such an argument gets the string test.
    return "string";
}

// [[name, [kind...], takesCallback]...] for every command but the two
// with forms of their own.
std::string CommandTableJson() {
    // Example: a command named "x" taking an int, then a string, with a callback position gives
    // the entry ["x",["int","string"],true].
    nlohmann::json table = nlohmann::json::array();
    for (std::size_t i = 0; i < QOZ::kPageCommandCount; ++i) {
        const auto command = static_cast<QOZ::PageCommand>(i);
        // These two get hand-written functions in the script (quit's flag is optional, and
        // setEventListener stores a listener instead of posting arguments), so they stay out of
        // the generated table.
        if (command == QOZ::PageCommand::Quit || command == QOZ::PageCommand::SetEventListener) {
            continue;
        }
        const QOZ::PageCommandSpec& spec = QOZ::GetPageCommandSpec(command);
        nlohmann::json kinds = nlohmann::json::array();
        for (std::size_t k = 0; k < spec.argCount; ++k) {
            kinds.push_back(KindTag(ExpectedKind(command, k)));
        }
        // The third element only says whether a callback may follow; the script always looks for
        // it right after the last typed argument.
        table.push_back({std::string(spec.name), kinds, spec.callbackPosition != QOZ::kNoCallbackPosition});
    }
    return table.dump();
}

// Runs only in the top frame of the expected origin. It takes the binding function, deletes it
// from the global, and captures the builtins it uses, so later changes the page makes to those
// globals don't reach it. A call with a callback gets the next free id, wrapping from 2147483647
// to 0 and skipping ids still held. At MAX_PENDING held callbacks, the callback gets
// "CALL_REJECTED" asynchronously and nothing is posted. A "completed" message may call a callback
// more than once; only "unregistered" removes it. Event data is handed over as read-only copies.
constexpr const char* kBody = R"JS(
  "use strict";
  const g = globalThis;
  if (g.top !== g.self || !g.location || g.location.origin !== @@ORIGIN@@) return;
  const post = g[@@BINDING@@];
  try { delete g[@@BINDING@@]; } catch (e) { /* kept off the page either way */ }
  if (typeof post !== "function") return;
  const stringify = JSON.stringify;
  const isInteger = Number.isInteger;
  const isFinite = Number.isFinite;
  const objectIs = Object.is;
  const define = Object.defineProperty;
  const isArray = Array.isArray;
  const keysOf = Object.keys;
  const MapType = Map;
  const send = (name, values, id) => post(stringify([name, values, id]));
  const TESTS = {
    bool: (v) => typeof v === "boolean",
    int: (v) => typeof v === "number" && isInteger(v) && v >= -2147483648 && v <= 2147483647 && !objectIs(v, -0),
    uint: (v) => typeof v === "number" && isInteger(v) && v >= 0 && v <= 65535 && !objectIs(v, -0),
    double: (v) => typeof v === "number" && isFinite(v),
    string: (v) => typeof v === "string",
  };
  const callbacks = new MapType();
  let nextId = 0;
  let listener = null;
  const after = (id) => (id === 2147483647 ? 0 : id + 1);
  function bad() { return new Error("bad arguments"); }
  function command(name, kinds, takesCallback) {
    return function () {
      const n = kinds.length;
      if (arguments.length < n) throw bad();
      let callback = null;
      if (takesCallback && arguments.length > n) {
        callback = arguments[n];
        if (typeof callback !== "function") throw bad();
      }
      const values = [];
      for (let i = 0; i < n; i++) {
        const value = arguments[i];
        if (!TESTS[kinds[i]](value)) throw bad();
        values.push([kinds[i], value]);
      }
      let id = null;
      if (callback) {
        if (callbacks.size >= @@MAX_PENDING@@) {
          const self = this;
          Promise.resolve().then(() => callback.call(self, "CALL_REJECTED"));
          return undefined;
        }
        id = nextId;
        while (callbacks.has(id)) id = after(id);
        nextId = after(id);
        callbacks.set(id, { self: this, fn: callback });
      }
      send(name, values, id);
      return undefined;
    };
  }
  const kestro = {};
  for (const [name, kinds, takesCallback] of @@COMMANDS@@) kestro[name] = command(name, kinds, takesCallback);
  kestro.quit = function quit(flag) {
    send("quit", arguments.length > 0 && typeof flag === "boolean" ? [["bool", flag]] : [], null);
    return undefined;
  };
  kestro.setEventListener = function setEventListener(fn) {
    if (typeof fn !== "function") throw bad();
    listener = { self: this, fn: fn };
    send("setEventListener", [], null);
    return undefined;
  };
  function readOnly(value) {
    if (isArray(value)) return value.map(readOnly);
    if (value === null || typeof value !== "object") return value;
    const object = {};
    for (const key of keysOf(value)) {
      define(object, key, { value: readOnly(value[key]), writable: false, enumerable: true, configurable: true });
    }
    return object;
  }
  function deliver(message) {
    if (!isArray(message)) return false;
    try {
      if (message[0] === "event") {
        if (listener) listener.fn.call(listener.self, readOnly(message[1]));
      } else if (message[0] === "completed") {
        const entry = callbacks.get(message[1]);
        if (entry) entry.fn.call(entry.self, message[2]);
      } else if (message[0] === "unregistered") {
        callbacks.delete(message[1]);
      }
    } catch (e) {
      // What the page's own function throws is its own affair.
    }
    return true;
  }
  define(g, @@DELIVERY@@, { value: deliver, writable: false, enumerable: false, configurable: false });
  g.kestro = kestro;
)JS";

// Fills every @@NAME@@ in one pass, so a value is never read again as a
// placeholder.
std::string Fill(std::string_view text, const std::map<std::string_view, std::string>& values) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        // Looks for a pair of "@@" marks; a lone mark, or the tail after the last pair, is copied
        // unchanged. Example: "a@@X@@b" with X mapped to "1" gives "a1b".
        const std::size_t open = text.find("@@", at);
        const std::size_t close = open == std::string_view::npos ? open : text.find("@@", open + 2);
        if (close == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, open - at));
        // map::at throws std::out_of_range for a name with no value, so every placeholder in the
        // script needs an entry in the map.
        out.append(values.at(text.substr(open + 2, close - open - 2)));
        // Scanning resumes in the template after the closing mark, never in the output, so a value
        // that contains "@@" stays as it is.
        at = close + 2;
    }
}

}  // namespace

// MAX_PENDING goes in as a bare number and COMMANDS as an array literal, while the three names
// keep their quotes from the JSON dump.
std::string BuildPageStub(const PageStubNames& names, std::string_view origin) {
    // Every name enters the script as a JSON string literal, never as code.
    const std::map<std::string_view, std::string> values = {
        {"ORIGIN", nlohmann::json(std::string(origin)).dump()},
        {"BINDING", nlohmann::json(names.binding).dump()},
        {"DELIVERY", nlohmann::json(names.delivery).dump()},
        {"MAX_PENDING", std::to_string(CallbackTable::kMaxPending)},
        {"COMMANDS", CommandTableJson()},
    };
    const std::string body = Fill(kBody, values);
    // The wrapping function makes the body's early returns legal and keeps its constants off the
    // global object; the trailing call runs it at once.
    return "(function () {" + body + "})();\n";
}

}  // namespace KestroHelper
