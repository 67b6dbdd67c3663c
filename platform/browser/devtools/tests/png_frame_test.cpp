// Screenshots into the viewer's frame format: every PNG colour type, alpha
// premultiplied, sizes checked before anything is written, broken input.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <png.h>

#include "platform/browser/devtools/png_frame.h"

namespace KestroPlatform {
namespace {

// A test image in PNG's own pixel layout. An empty palette or palette-alpha list means no PLTE or
// tRNS chunk is written.
struct Image {
    uint32_t width;
    uint32_t height;
    int colorType;
    int bitDepth;
    std::vector<uint8_t> pixels;  // rows in the PNG's own layout
    bool interlaced = false;
    std::vector<png_color> palette = {};
    std::vector<png_byte> paletteAlpha = {};
};

// libpng's write callback; it appends to the vector given as the I/O pointer.
void Append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

std::vector<uint8_t> Encode(const Image& image) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng's default error handling jumps back here. The encode is then marked failed, and an
    // empty result follows.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "encode failed";
        return {};
    }
    png_set_write_fn(png, &out, Append, nullptr);
    png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colorType,
                 image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!image.palette.empty()) {
        png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
    }
    if (!image.paletteAlpha.empty()) {
        png_set_tRNS(png, info, image.paletteAlpha.data(), static_cast<int>(image.paletteAlpha.size()),
                     nullptr);
    }
    png_write_info(png, info);
    // The stride is derived from the pixel count, so pixels must hold exactly height rows of equal
    // length.
    const std::size_t stride = image.pixels.size() / image.height;
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < image.height; ++y) {
        // png_write_image takes non-const row pointers but only reads the rows.
        rows.push_back(const_cast<png_bytep>(image.pixels.data() + y * stride));
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct DecodeCase {
    const char* label;
    Image image;
    std::vector<uint8_t> bgra;
};

TEST(PngFrame, EveryColourTypeBecomesPremultipliedBgra) {
    // Worked cases: 200, 100, 50 at alpha 128 premultiplies to 100, 50, 25, stored as B 25, G 50,
    // R 100. Stripping the 16-bit values 0xffff, 0x8000 and 0x0000 keeps their high bytes 255, 128
    // and 0. A blue palette entry at alpha 51 gives (255 × 51 + 127) / 255 = 51.
    const std::vector<DecodeCase> cases = {
        {"rgba 8",
         {2, 1, PNG_COLOR_TYPE_RGBA, 8, {10, 20, 30, 255, 200, 100, 50, 128}},
         {30, 20, 10, 255, 25, 50, 100, 128}},
        {"rgba transparent", {1, 1, PNG_COLOR_TYPE_RGBA, 8, {255, 255, 255, 0}}, {0, 0, 0, 0}},
        {"rgb 8", {1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}}, {3, 2, 1, 255}},
        {"gray 8", {1, 1, PNG_COLOR_TYPE_GRAY, 8, {77}}, {77, 77, 77, 255}},
        {"rgba 16",
         {1, 1, PNG_COLOR_TYPE_RGBA, 16, {0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0xff, 0xff}},
         {0, 128, 255, 255}},
        {"palette with alpha",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, false, {{255, 0, 0}, {0, 0, 255}}, {255, 51}},
         {0, 0, 255, 255, 51, 0, 0, 51}},
        {"interlaced",
         {2, 2, PNG_COLOR_TYPE_RGB, 8, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}, true},
         {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255}},
    };
    for (const auto& c : cases) {
        const auto png = Encode(c.image);
        // The target is 8 bytes longer than needed and filled with 0xee. An untouched last byte
        // shows nothing was written beyond width × height × 4.
        std::vector<uint8_t> target(c.bgra.size() + 8, 0xee);
        const PngFrame frame = DecodePngFrame(png, 100, 100, target);
        EXPECT_EQ(frame.error, PngFrameError::None) << c.label;
        EXPECT_EQ(frame.width, c.image.width) << c.label;
        EXPECT_EQ(frame.height, c.image.height) << c.label;
        EXPECT_EQ(std::vector<uint8_t>(target.begin(), target.begin() + c.bgra.size()), c.bgra) << c.label;
        EXPECT_EQ(target.back(), 0xee) << c.label;
    }
}

TEST(PngFrame, SizesAreCheckedBeforeAnythingIsWritten) {
    // A 4 × 2 RGB image: 24 bytes in, 32 bytes of BGRA out.
    const auto png = Encode({4, 2, PNG_COLOR_TYPE_RGB, 8, std::vector<uint8_t>(24, 9)});
    struct SizeCase {
        uint32_t maxWidth;
        uint32_t maxHeight;
        std::size_t room;
        PngFrameError error;
    };
    // First an exact fit, then a width limit of 3, a height limit of 1, and a target one byte
    // short.
    const std::vector<SizeCase> cases = {
        {4, 2, 32, PngFrameError::None},
        {3, 2, 32, PngFrameError::TooLarge},
        {4, 1, 32, PngFrameError::TooLarge},
        {4, 2, 31, PngFrameError::NoRoom},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> target(c.room, 0xee);
        EXPECT_EQ(DecodePngFrame(png, c.maxWidth, c.maxHeight, target).error, c.error)
            << c.maxWidth << c.room;
        if (c.error != PngFrameError::None) {
            // A refused image must leave every byte of the target as it was.
            EXPECT_EQ(target, std::vector<uint8_t>(c.room, 0xee));
        }
    }
    // Beyond the largest side, whatever the view allows.
    const auto wide =
        Encode({kMaxFrameSide + 1, 1, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint8_t>(kMaxFrameSide + 1)});
    // The target is big enough and the view bounds are generous, so only kMaxFrameSide refuses
    // this 8193-pixel width.
    std::vector<uint8_t> big((kMaxFrameSide + 1) * 4);
    EXPECT_EQ(DecodePngFrame(wide, 100000, 100000, big).error, PngFrameError::TooLarge);
}

TEST(PngFrame, BrokenInputIsRefused) {
    // 8 × 8 RGBA: 256 bytes, exactly the target's size.
    auto png = Encode({8, 8, PNG_COLOR_TYPE_RGBA, 8, std::vector<uint8_t>(256, 7)});
    std::vector<uint8_t> target(256);
    EXPECT_EQ(DecodePngFrame(std::vector<uint8_t>{1, 2, 3}, 8, 8, target).error, PngFrameError::NotPng);
    // The signature survives the cut, but reading runs out of bytes, which gives Corrupt.
    const std::vector<uint8_t> cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
    EXPECT_EQ(DecodePngFrame(cut, 8, 8, target).error, PngFrameError::Corrupt);
    // Which error a flipped byte causes depends on what that byte belongs to, so only some failure
    // is required.
    png[png.size() / 2] ^= 0xff;
    EXPECT_NE(DecodePngFrame(png, 8, 8, target).error, PngFrameError::None);
}

}  // namespace
}  // namespace KestroPlatform
