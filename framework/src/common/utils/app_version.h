#pragma once

namespace Kestro {

// The client's version, as metrics, the start-up log and crash reports name it.
inline constexpr const char* kAppVersion = "13.2.5";

}  // namespace Kestro
