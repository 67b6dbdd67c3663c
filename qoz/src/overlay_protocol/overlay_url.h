// Where the overlay's page comes from, and which pages may use the bridge to
// the application. Main thread (touches the file system).
#pragma once

#include <optional>
#include <string>

namespace QOZ {

// The page URL from the configured value: a value starting with "http" is
// used as is, another value is a path ("file://" + value), and without a
// value the bundled page is looked for (resources folder, then three folders
// up from it, then next to the program; "file://<resources>/index.html" when
// none exists). Empty folders are unknown ones. Always true.
bool ResolveOverlayUrl(const std::string& configured, std::string& url, const std::string& resourcesPath,
                       const std::string& executableDirectory);

// A page the overlay may show, with the origin its messages must carry.
struct OverlayPage {
    std::string url;
    std::string origin;
};

// The policy on a resolved URL: an https page; a "file:" page that lies
// inside the resources folder once every link is resolved (the bundled
// page); or a page of `testOrigin` (an http or https origin on a loopback
// host, given for tests). Anything else: nothing, and the overlay is not
// made.
std::optional<OverlayPage> CheckOverlayUrl(const std::string& url, const std::string& resourcesPath,
                                           const std::string& testOrigin);

// "scheme://host[:port]" of an http or https URL, with the host in lower
// case and the scheme's default port left out; nothing for anything else
// (user info, an empty or malformed host, a bad port, control characters).
std::optional<std::string> WebOriginOf(const std::string& url);

}  // namespace QOZ
