// One client known to the VM proxy, as the engine keeps it from a
// list-clients answer. Plain, copyable value: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logger/src/platform_description/platform_description.h"

namespace Kestro {

// Kind of a VM proxy client; All is only a filter of list requests.
enum class ClientKind : int32_t {
    Main = 0,
    Secondary = 1,
    Launcher = 2,
    Usb = 3,
    All = 4,
};

}  // namespace Kestro

namespace QOZ {

struct VmProxyClient {
    Kestro::ClientKind kind = Kestro::ClientKind::Main;
    std::string id;
    // The client's platform, parsed from the record's opaque field; empty
    // when the field held none.
    std::shared_ptr<const Kestro::PlatformDescription> opaque;
    std::string agent;
    std::vector<std::string> permissions;
    bool active = false;
};

}  // namespace QOZ
