// What powers the machine, as the kernel lists its power supplies under
// /sys/class/power_supply: the first system battery or UPS decides. Any
// thread; reads the folder on each call.
#pragma once

#include <cstdint>
#include <string>

namespace KestroPlatform {

inline constexpr int32_t kPowerInternalBattery = 0;
inline constexpr int32_t kPowerOtherSource = 1;
inline constexpr int32_t kPowerNoSource = 2;

// Mains adapters and USB ports are not power sources of their own, nor are
// the batteries of devices (a wireless mouse reports scope "Device"). With
// no battery or UPS: kPowerNoSource; the first one (by folder name) being
// a battery: kPowerInternalBattery; a UPS: kPowerOtherSource.
int32_t ReadPowerSourceType(const std::string& root = "/sys/class/power_supply");

}  // namespace KestroPlatform
