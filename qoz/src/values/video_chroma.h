// The chroma choice lives beside the codec enumeration in the framework,
// where the decoders read it.
#pragma once

#include "ctrlchanv2/video_chroma.h"
