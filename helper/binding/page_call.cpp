/*
 * Parses and checks the page's posted calls in two steps. ParsePageCall reads the JSON text into a
 * PageCall, turning each tagged value into a PageValue whose range ReadValue checks, plus an
 * optional callback id; it does not consult the command table. CheckPageCall then looks the name
 * up in the QOZ command table, matches argument count and kinds through ExpectedKind, and builds
 * the process message with each value at its own position and the callback id after the last one.
 * Each step stops at the first fault and reports it.
 */
#include "helper/binding/page_call.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace KestroHelper {

using KestroPlatform::CefProcessMessage;
using QOZ::PageArgKind;
using QOZ::PageCommand;

namespace {

using Json = nlohmann::json;

// A page's window sizes reach the application as 16-bit values: anything
// larger would be cut, so it is refused here.
constexpr int64_t kMaxWindowSize = 0xFFFF;

std::optional<PageValueKind> KindFromTag(const std::string& tag) {
    if (tag == "bool") {
        return PageValueKind::Bool;
    }
    if (tag == "int") {
        return PageValueKind::Int;
    }
    if (tag == "uint") {
        return PageValueKind::UInt;
    }
    if (tag == "double") {
        return PageValueKind::Double;
    }
    if (tag == "string") {
        return PageValueKind::String;
    }
    return std::nullopt;
}

// Accepts JSON integers whether the parser stored them as signed or unsigned; an unsigned value
// above the int64 maximum gives nullopt. A number written as 3.0 is a float to the parser and is
// not an integer here.
std::optional<int64_t> Integer(const Json& value) {
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    if (value.is_number_unsigned()) {
        const uint64_t big = value.get<uint64_t>();
        if (big > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(big);
    }
    return std::nullopt;
}

PageCallFault ReadValue(PageValueKind kind, const Json& value, PageValue& out) {
    switch (kind) {
        case PageValueKind::Bool:
            if (!value.is_boolean()) {
                return PageCallFault::WrongKind;
            }
            out = value.get<bool>();
            return PageCallFault::None;
        case PageValueKind::Int:
        case PageValueKind::UInt: {
            const auto number = Integer(value);
            if (!number) {
                // A number that is not a 64-bit integer, a float or one too large, is OutOfRange;
                // anything that is not a number is WrongKind.
                return value.is_number() ? PageCallFault::OutOfRange : PageCallFault::WrongKind;
            }
            // Int takes the full int32 range; UInt takes 0 to 65535, so 65535 passes while 65536
            // or -1 is OutOfRange. Both are stored as int32_t, and only the tag kept beside the
            // value tells them apart.
            const int64_t low = kind == PageValueKind::Int ? std::numeric_limits<int32_t>::min() : 0;
            const int64_t high =
                kind == PageValueKind::Int ? std::numeric_limits<int32_t>::max() : kMaxWindowSize;
            if (*number < low || *number > high) {
                return PageCallFault::OutOfRange;
            }
            out = static_cast<int32_t>(*number);
            return PageCallFault::None;
        }
        case PageValueKind::Double:
            if (!value.is_number()) {
                return PageCallFault::WrongKind;
            }
            out = value.get<double>();
            // A value the parser could not hold as a finite double is refused as OutOfRange.
            return std::isfinite(std::get<double>(out)) ? PageCallFault::None : PageCallFault::OutOfRange;
        case PageValueKind::String:
            if (!value.is_string()) {
                return PageCallFault::WrongKind;
            }
            out = value.get<std::string>();
            return PageCallFault::None;
    }
    // Reached only with a kind outside the enum's listed values.
    return PageCallFault::WrongKind;
}

}  // namespace

std::string_view PageCallFaultText(PageCallFault fault) {
    switch (fault) {
        case PageCallFault::None:
            return "none";
        case PageCallFault::TooLarge:
            return "too large";
        case PageCallFault::NotJson:
            return "not JSON";
        case PageCallFault::BadShape:
            return "bad shape";
        case PageCallFault::UnknownName:
            return "unknown name";
        case PageCallFault::WrongCount:
            return "wrong argument count";
        case PageCallFault::WrongKind:
            return "wrong argument kind";
        case PageCallFault::OutOfRange:
            return "argument out of range";
        case PageCallFault::UnexpectedCallback:
            return "unexpected callback";
    }
    return "unknown";
}

std::variant<PageCall, PageCallFault> ParsePageCall(std::string_view payload) {
    if (payload.size() > kMaxPageCallBytes) {
        return PageCallFault::TooLarge;
    }
    // Parsing without exceptions: invalid text yields a discarded value instead of throwing.
    const Json root = Json::parse(payload, nullptr, false);
    if (root.is_discarded()) {
        return PageCallFault::NotJson;
    }
    // Example of an accepted shape: ["name", [["int", 3], ["string", "x"]], 7]. A missing third
    // element, or more values than kMaxPageCommandArgs, is BadShape.
    if (!root.is_array() || root.size() != 3 || !root[0].is_string() || !root[1].is_array() ||
        root[1].size() > QOZ::kMaxPageCommandArgs) {
        return PageCallFault::BadShape;
    }
    PageCall call;
    call.name = root[0].get<std::string>();
    for (const Json& entry : root[1]) {
        // The first bad entry ends parsing; an unknown tag is BadShape, while a bad value gives
        // ReadValue's fault.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string()) {
            return PageCallFault::BadShape;
        }
        const auto kind = KindFromTag(entry[0].get<std::string>());
        if (!kind) {
            return PageCallFault::BadShape;
        }
        PageValue value;
        if (const PageCallFault fault = ReadValue(*kind, entry[1], value); fault != PageCallFault::None) {
            return fault;
        }
        call.values.emplace_back(*kind, std::move(value));
    }
    if (!root[2].is_null()) {
        const auto id = Integer(root[2]);
        // null means no callback; otherwise the id must lie from 0 to 2147483647, so -1 or
        // 2147483648 is BadShape.
        if (!id || *id < 0 || *id > std::numeric_limits<int32_t>::max()) {
            return PageCallFault::BadShape;
        }
        call.callbackId = static_cast<int32_t>(*id);
    }
    return call;
}

PageValueKind ExpectedKind(PageCommand command, std::size_t position) {
    // Positions 1 and 2 of DisplaySetResolution are window sizes, so they must come tagged "uint"
    // whatever kind the table lists there.
    if (command == PageCommand::DisplaySetResolution && (position == 1 || position == 2)) {
        return PageValueKind::UInt;
    }
    // position must be below the command's argCount; CheckPageCall calls this only after the count
    // has matched.
    switch (QOZ::GetPageCommandSpec(command).args[position]) {
        case PageArgKind::Bool:
            return PageValueKind::Bool;
        case PageArgKind::Int:
            return PageValueKind::Int;
        case PageArgKind::Double:
            return PageValueKind::Double;
        case PageArgKind::Text:
            return PageValueKind::String;
    }
    return PageValueKind::String;
}

CheckedCall CheckPageCall(const PageCall& call) {
    CheckedCall checked;
    const auto command = QOZ::FindPageCommand(call.name);
    if (!command) {
        checked.fault = PageCallFault::UnknownName;
        return checked;
    }
    checked.command = command;
    const QOZ::PageCommandSpec& spec = QOZ::GetPageCommandSpec(*command);
    // setEventListener and quit bypass the table's argument count, and neither may carry a
    // callback id.
    if (*command == PageCommand::SetEventListener || *command == PageCommand::Quit) {
        if (call.callbackId) {
            checked.fault = PageCallFault::UnexpectedCallback;
            return checked;
        }
        if (*command == PageCommand::SetEventListener) {
            // setEventListener takes no values and yields no message, which Execute treats as
            // setting the listener.
            checked.fault = call.values.empty() ? PageCallFault::None : PageCallFault::WrongCount;
            return checked;
        }
        // "quit" carries at most its optional flag.
        if (call.values.size() > 1) {
            checked.fault = PageCallFault::WrongCount;
            return checked;
        }
        checked.message = CefProcessMessage::Create(call.name);
        if (!call.values.empty()) {
            if (call.values[0].first != PageValueKind::Bool) {
                checked.fault = PageCallFault::WrongKind;
                checked.message.reset();
                return checked;
            }
            // The flag is optional, so a quit message carries either no arguments or one bool at
            // index 0.
            checked.message->GetArgumentList()->SetBool(0, std::get<bool>(call.values[0].second));
        }
        return checked;
    }
    if (call.values.size() != spec.argCount) {
        checked.fault = PageCallFault::WrongCount;
        return checked;
    }
    auto message = CefProcessMessage::Create(call.name);
    auto list = message->GetArgumentList();
    for (std::size_t i = 0; i < call.values.size(); ++i) {
        const auto& [kind, value] = call.values[i];
        // On a kind mismatch the partly filled message is dropped and checked.message stays empty.
        if (kind != ExpectedKind(*command, i)) {
            checked.fault = PageCallFault::WrongKind;
            return checked;
        }
        // Int and UInt values both go in through SetInt, since both are held as int32_t.
        if (const bool* flag = std::get_if<bool>(&value)) {
            list->SetBool(i, *flag);
        } else if (const int32_t* number = std::get_if<int32_t>(&value)) {
            list->SetInt(i, *number);
        } else if (const double* real = std::get_if<double>(&value)) {
            list->SetDouble(i, *real);
        } else {
            list->SetString(i, std::get<std::string>(value));
        }
    }
    if (call.callbackId) {
        // The id goes right after the last argument, at index argCount; a command with two
        // arguments sends it at index 2.
        list->SetInt(spec.argCount, *call.callbackId);
    }
    checked.message = std::move(message);
    return checked;
}

}  // namespace KestroHelper
