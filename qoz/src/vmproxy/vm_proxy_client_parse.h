// The engine's record of a client known to the VM proxy, from the channel's
// record. Any thread.
#pragma once

#include "values/vm_proxy_client.h"
#include "vmproxy/vm_proxy_connected_client.h"

namespace QOZ {

// Copies the record and reads its opaque field as a platform description;
// an opaque field that is not JSON, not a description of the known version,
// or holds members of the wrong type gives an empty description. Never throws.
VmProxyClient ParseOpaqueField(const Kestro::VmProxyConnectedClient& client);

}  // namespace QOZ
