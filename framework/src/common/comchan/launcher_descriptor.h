#pragma once

#include <optional>
#include <string_view>

namespace QOZ {

// The launcher passes its end of the link as a descriptor number in
// NODE_CHANNEL_FD. Only an open Unix-domain socket is a launcher link:
// anything else (no variable, not a number, a closed descriptor, a file or a
// terminal inherited by accident) means no link, with an error line saying
// why, so that the client never reads or writes a descriptor it does not own.

// Any thread. The descriptor written in `text` (decimal digits only) when it
// is an open Unix socket.
std::optional<int> ParseLauncherDescriptor(std::string_view text);

// Any thread. Whether `descriptor` is an open Unix socket (logs why not).
bool IsLauncherDescriptor(int descriptor);

// Any thread. ParseLauncherDescriptor of NODE_CHANNEL_FD; no value (logged at
// info level) when the variable is not set.
std::optional<int> ReadLauncherDescriptor();

}  // namespace QOZ
