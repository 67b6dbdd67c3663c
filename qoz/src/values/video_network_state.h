// Network quality of the video stream: the state the video network
// notifications report, defined with them in the framework.
#pragma once

#include "video/src/video_network_notifications.h"
