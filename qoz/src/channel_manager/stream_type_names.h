// Names of the engine's media kinds, as log lines and manager names show them.
#pragma once

#include <string>

#include "ctrlchanv2/stream_type.h"

// "UNDEFINED", "VIDEO", "AUDIO", "INPUT", "CURSOR", "MICRO", "CONTROLLER",
// "CLIPBOARD", "FILETRANSFER", "MAX_VALUE"; empty for any other value (a
// combination of bits included). Any thread.
std::string StreamTypeToString(StreamType type);
