// A stable identifier of this machine for the viewer: the first 16 bytes of
// HMAC-SHA-256 of the system's machine id (/etc/machine-id) under a fixed
// application key, so that the raw machine id never leaves the machine and
// other programs' derived ids cannot be linked to ours. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace KestroPlatform {

using MachineUuid = std::array<uint8_t, 16>;

// False when the file is missing or does not hold a machine id (32
// hexadecimal digits); `out` is then unchanged.
bool DeriveMachineUuid(MachineUuid& out, const std::string& machineIdPath = "/etc/machine-id");

}  // namespace KestroPlatform
