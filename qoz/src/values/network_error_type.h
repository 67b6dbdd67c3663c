// Kind of a VM proxy network error; its cause is Kestro::NetworkError of the
// HTTP channel (network/http_message.h). The type belongs to the VM proxy
// client, which the USB daemon shares; the engine's values reuse it.
#pragma once

#include "vmproxy/vm_proxy_types.h"
