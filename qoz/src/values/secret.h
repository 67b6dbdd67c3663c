// The engine's values use the framework's secret type under the engine's
// namespace, so the control messages and the events share one definition.
#pragma once

#include "logger/secret.h"

namespace QOZ {

using Kestro::Secret;
using Kestro::SecretBytes;
using Kestro::SecretString;

}  // namespace QOZ
