// What the application lets the page open in the user's browser. Plain
// functions: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QOZ {

// The longest URL handed to the system.
inline constexpr std::size_t kMaxOpenableUrlLength = 8 * 1024;

// An absolute http or https URL with a host, no blank or control character
// (nothing a shell or an argument parser could take for something else), at
// most kMaxOpenableUrlLength bytes.
bool IsOpenableUrl(std::string_view url);

// The URL without its query and fragment, which can carry tokens: what the
// log shows.
std::string UrlForLog(std::string_view url);

}  // namespace QOZ
