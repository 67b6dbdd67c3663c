// Display-mode record of the EDID library and the rotation codes shared with
// the screen configuration. Plain values: any thread.
#pragma once

#include <cstdint>
#include <string>

// Rotation of a screen; codes 1 and 3 exchange width and height wherever a
// picture is laid out. Other values are carried unchanged.
enum Rotation : int32_t {
    Rotation0 = 0,
    Rotation90 = 1,
    Rotation180 = 2,
    Rotation270 = 3,
};

// Name of a rotation code ("Rotation0" ... "Rotation270"), "unknown" otherwise.
std::string RotationName(int32_t rotation);

struct DisplayMode {
    uint32_t width = 0;
    uint32_t height = 0;
    double frequency = 0.0;
    int32_t kind = 0;  // origin tag; the DisplayID mode list uses 2. Not compared, not printed.
    int32_t topPosX = 0;
    int32_t topPosY = 0;
    double scaling = 1.0;
    Rotation rotation = Rotation0;

    DisplayMode() = default;
    DisplayMode(uint32_t w, uint32_t h) : width(w), height(h) {}
    DisplayMode(uint32_t w, uint32_t h, double f) : width(w), height(h), frequency(f) {}
    DisplayMode(uint32_t w, uint32_t h, int32_t k, double f) : width(w), height(h), frequency(f), kind(k) {}

    bool isEmpty() const;
    // Same size and the same frequency once both are rounded to whole hertz
    // (halves away from zero).
    bool operator==(const DisplayMode& other) const;
    bool operator!=(const DisplayMode& other) const { return !(*this == other); }
    bool equals(const DisplayMode& other, double tolerance) const;
    bool sameResolution(const DisplayMode& other) const;
    bool sameFrequency(const DisplayMode& other, double tolerance) const;
    bool sameScaling(const DisplayMode& other, double tolerance) const;
    bool samePosition(const DisplayMode& other) const;
    bool sameRotation(const DisplayMode& other) const;
    std::string toString() const;
};
