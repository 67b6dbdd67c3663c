// What the page receives for each application event: the layout of an
// event's argument list (the kind at each position, the key it gets, and the
// keys of nested records) and the builder that turns an argument list into
// the page's event object {"type", "data"}. Every key of the layout is
// present in the result, in layout order, whatever the list holds: a missing
// or mistyped scalar gives its kind's zero, a missing record an object with
// every member at its zero, a missing list an empty array.
// Constant tables and pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/browser/cef_values.h"

namespace KestroHelper {

using Json = nlohmann::ordered_json;

enum class FieldKind : uint8_t {
    Bool,
    Int,
    Double,
    // A count that may exceed 31 bits: a double when the viewer sends one,
    // else the int as sent.
    Number,
    String,
    // A dictionary with the members listed.
    Object,
    // A list of strings.
    StringList,
    // A list of dictionaries, each with the members listed.
    ObjectList,
};

struct FieldSpec {
    std::string_view key;
    FieldKind kind = FieldKind::Int;
    std::span<const FieldSpec> members{};
};

struct EventSpec {
    std::string_view name;
    // Top-level fields by argument position.
    std::span<const FieldSpec> fields{};
};

// The "data" object of an event: field i read from position i.
Json BuildEventData(const EventSpec& spec, const KestroPlatform::CefListValue& arguments);
// {"type": name, "data": ...}.
Json BuildEvent(const EventSpec& spec, const KestroPlatform::CefListValue& arguments);

// The page events in the order of the page's event table (60 entries:
// everything but the two command answers).
std::span<const EventSpec> PageEventSpecs();
// Exact lookup; null for a name the page has no event for.
const EventSpec* FindPageEvent(std::string_view name);

// Every key of a layout, depth first (a record's key before its members, a
// list's element members once).
std::size_t CountLayoutKeys(const EventSpec& spec);

// Text for the page: invalid UTF-8 in any string becomes U+FFFD.
std::string SerializeForPage(const Json& value);

}  // namespace KestroHelper
