/*
 * Decodes a PNG held in memory with libpng, writing straight into the caller's buffer as
 * premultiplied BGRA. Every libpng error, and every refusal made here, goes through png_error to
 * Fail, which jumps back to the setjmp point in DecodePngFrame. The failure variable carries which
 * check jumped; errors from libpng itself leave it at Corrupt. The sizes are checked after the
 * header is read and before any row is written, so a refused image leaves the target untouched.
 * The conversions must be registered before png_read_update_info, and the rows read after it.
 */
#include "platform/browser/devtools/png_frame.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <png.h>

namespace KestroPlatform {

namespace {

// Memory one ancillary chunk may take while decoding (text, profiles).
constexpr png_alloc_size_t kMaxChunkBytes = 1u << 20;

// The read cursor over the caller's bytes; offset never passes size.
struct Source {
    const uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    // Comparing against the bytes left avoids forming offset + length. png_error does not return,
    // so memcpy never runs past the end.
    if (length > source->size - source->offset) {
        png_error(png, "truncated");
    }
    std::memcpy(out, source->data + source->offset, length);
    source->offset += length;
}

void Quiet(png_structp, png_const_charp) {}

// libpng requires its error handler not to return. Jumping with 1 makes setjmp in DecodePngFrame
// return nonzero.
void Fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

}  // namespace

std::string_view PngFrameErrorName(PngFrameError error) {
    switch (error) {
        case PngFrameError::None:
            return "none";
        case PngFrameError::NotPng:
            return "not PNG";
        case PngFrameError::TooLarge:
            return "too large";
        case PngFrameError::NoRoom:
            return "no room";
        case PngFrameError::Corrupt:
            return "corrupt";
    }
    // Reached only for a value outside the enumerators.
    return "corrupt";
}

PngFrame DecodePngFrame(std::span<const uint8_t> bytes, uint32_t maxWidth, uint32_t maxHeight,
                        std::span<uint8_t> target) {
    PngFrame frame;
    // The 8-byte signature is checked before libpng is set up, so non-PNG input is reported as
    // NotPng rather than Corrupt.
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        frame.error = PngFrameError::NotPng;
        return frame;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
    if (!png) {
        frame.error = PngFrameError::Corrupt;
        return frame;
    }
    png_infop info = png_create_info_struct(png);
    Source source{bytes.data(), bytes.size(), 0};
    // Set before the jump point and only read after it.
    volatile PngFrameError failure = PngFrameError::Corrupt;
    // setjmp returns 0 on the way in; after a jump it returns 1 and cleanup runs here. The frame
    // is reset so no partial width or height escapes.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        frame = PngFrame{};
        frame.error = failure;
        return frame;
    }
    png_set_read_fn(png, &source, ReadFromMemory);
    // Caps how much memory one ancillary chunk may allocate.
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // The limit is the smaller of the caller's bound and kMaxFrameSide. For example, a
    // 4-pixel-wide image with maxWidth 3 is TooLarge.
    if (width == 0 || height == 0 || width > std::min(maxWidth, kMaxFrameSide) ||
        height > std::min(maxHeight, kMaxFrameSide)) {
        failure = PngFrameError::TooLarge;
        png_error(png, "too large");
    }
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    // A 4 × 2 image needs 32 bytes, so a 31-byte target gives NoRoom. The width is at most 8192,
    // so stride × height stays within size_t.
    if (stride * height > target.size()) {
        failure = PngFrameError::NoRoom;
        png_error(png, "no room");
    }

    // Everything becomes 8-bit B, G, R, A.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    // Adds an opaque alpha byte after the colour only where the image has none. png_set_expand has
    // already turned palettes and tRNS into real alpha.
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_bgr(png);
    // An interlaced image must be read once per pass into the same rows; a plain one has a single
    // pass.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Any layout other than 4 bytes per pixel after the conversions is treated as corrupt.
    if (png_get_rowbytes(png, info) != stride) {
        png_error(png, "unexpected layout");
    }
    // Row by row straight into the target: nothing is allocated between the
    // jump point and a jump back to it.
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, target.data() + y * stride, nullptr);
        }
    }
    // Reads the chunks that follow the image data; truncated input can still fail here.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);

    // Premultiply, rounding to nearest.
    for (std::size_t i = 0; i < stride * height; i += 4) {
        const unsigned alpha = target[i + 3];
        if (alpha != 0xff) {
            for (std::size_t c = 0; c < 3; ++c) {
                target[i + c] = static_cast<uint8_t>((target[i + c] * alpha + 127) / 255);
            }
        }
    }
    frame.width = width;
    frame.height = height;
    return frame;
}

}  // namespace KestroPlatform
