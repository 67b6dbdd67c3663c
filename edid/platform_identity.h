// The process-wide device identifier and the platform description built with
// it. SetGlobalIdentifier runs once at start-up, before any reader; the
// others may run on any thread.
#pragma once

#include <cstddef>
#include <string>

#include "logger/src/platform_description/platform_description.h"

// An empty identifier is stored as "0000".
void SetGlobalIdentifier(const char* identifier, size_t length);
std::string GetGlobalIdentifier();

// This machine and program ("desktop", format "1.0.0", local time now) with
// the device identifier.
Kestro::PlatformDescription GetPlatformDescription();
