#pragma once

#include <cstddef>
#include <cstdint>

// The position record the streamer sends back on the input channel: where
// the remote cursor is and on which screen.
//
//   byte 0     version: 1; 0 (older form, bytes 0-8 only); 255 (ignored)
//   bytes 1-4  x (i32, little-endian)
//   bytes 5-8  y (i32)
//   byte 9     sequence (version 1)
//   byte 10    stream index (version 1)
struct PositionRecord {
    static constexpr std::size_t kV0Size = 9;
    static constexpr std::size_t kV1Size = 11;
    static constexpr std::uint8_t kIgnoredVersion = 255;

    enum class Result {
        kPosition,      // a version-0 or version-1 record, fields filled
        kIgnored,       // version 255
        kWrongVersion,  // any other version
        kTooShort,      // fewer bytes than its version needs
    };

    std::uint8_t version = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t sequence = 0;
    std::uint8_t streamIndex = 0;

    // Reads one record of `size` bytes; never reads past them. Pure.
    static Result Parse(const std::uint8_t* data, std::size_t size, PositionRecord& out);

    // True when sequence `s` is older than `last` within the 8-bit wrap
    // window of 128 (equal values are not older).
    static bool IsOlder(std::uint8_t s, std::uint8_t last) {
        return (s < last && last - s < 128) || (s > last && s - last > 128);
    }
};
