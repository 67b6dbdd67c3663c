// PNP manufacturer ID registry: three-character code -> manufacturer name.
// Generated at build time from Debian hwdata's pnp.ids; built during static
// initialisation and read-only afterwards (any thread).
#pragma once

#include <string>
#include <unordered_map>

extern const std::unordered_map<std::string, std::string> PnpVendorTable;
