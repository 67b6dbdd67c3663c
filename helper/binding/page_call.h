// A page command as the page's script posts it: one JSON text
// [name, [[kind, value]...], id-or-null]. Parsing is strict (size, shape,
// kinds) and the call is checked again against the command table: the
// script's own checks run inside a page that may be hostile.
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "overlay_protocol/page_commands.h"
#include "platform/browser/cef_values.h"

namespace KestroHelper {

// The largest payload the page may post for one call.
inline constexpr std::size_t kMaxPageCallBytes = 256 * 1024;

// The kinds the page tags its values with ("bool", "int", "uint", "double",
// "string"). Unsigned values are window sizes: at most 16 bits.
enum class PageValueKind : uint8_t { Bool, Int, UInt, Double, String };

using PageValue = std::variant<bool, int32_t, double, std::string>;

struct PageCall {
    std::string name;
    std::vector<std::pair<PageValueKind, PageValue>> values;
    std::optional<int32_t> callbackId;
};

enum class PageCallFault : uint8_t {
    None,
    TooLarge,
    NotJson,
    BadShape,
    UnknownName,
    WrongCount,
    WrongKind,
    OutOfRange,
    UnexpectedCallback,
};

std::string_view PageCallFaultText(PageCallFault fault);

// Shape and value ranges; the command table is not consulted. The id, when
// present, is a non-negative 32-bit integer.
std::variant<PageCall, PageCallFault> ParsePageCall(std::string_view payload);

// The kind the page must send at `position` of `command`.
PageValueKind ExpectedKind(QOZ::PageCommand command, std::size_t position);

// A checked command: the message for the viewer, or why it is refused.
// "setEventListener" gives no message (listener set) when well formed.
struct CheckedCall {
    PageCallFault fault = PageCallFault::None;
    std::optional<QOZ::PageCommand> command;
    KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage> message;
};
CheckedCall CheckPageCall(const PageCall& call);

}  // namespace KestroHelper
