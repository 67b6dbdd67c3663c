/*
 * Gives each single StreamType enumerator its own name, for logs.
 */
#include "ctrlchanv2/stream_type.h"

std::string StreamTypeToString(StreamType type) {
    switch (type) {
        case StreamType::UNDEFINED:
            return "UNDEFINED";
        case StreamType::VIDEO:
            return "VIDEO";
        case StreamType::AUDIO:
            return "AUDIO";
        case StreamType::INPUT:
            return "INPUT";
        case StreamType::CURSOR:
            return "CURSOR";
        case StreamType::MICRO:
            return "MICRO";
        case StreamType::CONTROLLER:
            return "CONTROLLER";
        case StreamType::CLIPBOARD:
            return "CLIPBOARD";
        case StreamType::FILETRANSFER:
            return "FILETRANSFER";
        case StreamType::MAX_VALUE:
            return "MAX_VALUE";
    }
    // Reached for values outside the enumerators, for example VIDEO|AUDIO = 3.
    return {};
}
