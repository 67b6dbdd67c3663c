// The video source's reports live with the framework's video sources.
#pragma once

#include "video/src/video_stream_interface.h"
