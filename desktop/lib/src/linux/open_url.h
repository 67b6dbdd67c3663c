// Opens a web address in the user's browser. Only http and https are
// opened: the address comes from the overlay page or the far side, and
// other schemes (file:, custom handlers) would reach local programs. The
// address is passed as one argument to the opener (no shell) and is not
// logged. Any thread; never blocks on the opener.
#pragma once

#include <cstddef>
#include <string>

namespace QOZ {

inline constexpr std::size_t kMaxUrlLength = 8192;

// An http or https address of printable characters without spaces, at
// most kMaxUrlLength long.
bool IsOpenableUrl(const std::string& url);

// Starts `opener` (xdg-open by default) with the address; the child is
// reaped in the background. False when refused or when it cannot start.
bool OpenUrl(const std::string& url, const std::string& opener = "/usr/bin/xdg-open");

}  // namespace QOZ
