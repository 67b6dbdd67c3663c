// The small fixed script the page receives before its own: it installs
// `kestro` with the 40 command functions, tests every argument in the page
// (a wrong one throws "bad arguments" at once), keeps the page's callbacks
// and listener, and posts each call as one JSON text through the browser's
// binding function. The function tables come from the command table, so the
// script and the C++ checks agree. Pure: any thread.
#pragma once

#include <string>
#include <string_view>

namespace KestroHelper {

struct PageStubNames {
    // The browser's binding function; the script takes it and deletes it.
    std::string binding;
    // The hidden function through which the helper delivers events and
    // completions.
    std::string delivery;
};

// The script for a page whose origin must be `origin`
// ("https://host[:port]"); in any other frame or origin it does nothing.
std::string BuildPageStub(const PageStubNames& names, std::string_view origin);

}  // namespace KestroHelper
