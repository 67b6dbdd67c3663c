// One statistics snapshot of the streamer, copied unchanged from its reply.
// The member names are the keys under which the overlay shows the values; the
// units are the streamer's. Plain value: any thread.
#pragma once

#include <cstdint>

struct QuendorStats {
    struct General {
        uint32_t ping = 0;
        uint32_t bitrate_server = 0;
        uint32_t bitrate_client = 0;
        uint32_t packet_loss = 0;
        bool operator==(const General&) const = default;
    };
    struct Video {
        uint32_t acquisition_fps_proxy = 0;
        uint32_t encoding_fps_proxy = 0;
        uint32_t bitrate = 0;
        uint32_t packet_loss = 0;
        uint32_t acquisition_delay = 0;
        uint32_t encoding_delay = 0;
        uint64_t total_data_sent = 0;  // running total
        bool operator==(const Video&) const = default;
    };
    struct Audio {
        uint32_t fps = 0;
        uint32_t bitrate = 0;
        uint32_t packet_loss = 0;
        uint32_t acquisition_delay = 0;
        uint32_t encoding_delay = 0;
        bool operator==(const Audio&) const = default;
    };
    struct Input {
        uint32_t fps = 0;
        uint32_t bitrate = 0;
        uint32_t packet_loss = 0;
        uint32_t injection_delay = 0;
        bool operator==(const Input&) const = default;
    };
    struct Cursor {
        uint32_t fps = 0;
        uint32_t bitrate = 0;
        bool operator==(const Cursor&) const = default;
    };

    General general;
    Video video;
    Audio audio;
    Input input;
    Cursor cursor;
    bool operator==(const QuendorStats&) const = default;
};
