#pragma once

// The device manager as the control server sees it.
#include "usb/usb_device_manager_interface.h"
