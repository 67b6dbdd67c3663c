// One client known to the VM proxy, as the engine keeps it from a
// list-clients answer. Plain, copyable value: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logger/src/platform_description/platform_description.h"
#include "vmproxy/vm_proxy_types.h"

namespace QOZ {

struct VmProxyClient {
    Kestro::ClientKind kind = Kestro::ClientKind::Main;
    std::string id;
    // The client's platform, parsed from the record's opaque field; empty
    // when the field held none.
    std::shared_ptr<const Kestro::PlatformDescription> opaque;
    std::string agent;
    std::vector<std::string> permissions;
    bool active = true;
};

}  // namespace QOZ
