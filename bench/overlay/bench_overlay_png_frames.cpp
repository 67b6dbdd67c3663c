// Screenshot decode into the frame format (premultiplied BGRA) at 720p and
// 1080p, beside libpng's own simplified decode of the same bytes to plain
// BGRA.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <png.h>

#include "platform/browser/devtools/png_frame.h"

namespace {

// The first write, with a null buffer, only stores the needed size in `size`. The second writes
// the PNG, and the resize trims to the size actually written.
std::vector<uint8_t> MakePng(uint32_t width, uint32_t height) {
    std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // A page-like image: flat areas, gradients, some translucency.
        pixels[i] =
            static_cast<uint8_t>((i % 4 == 3) ? ((i / 4) % 7 == 0 ? 128 : 255) : (i / 4 / width) * 3 + i % 4);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

void Ours(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    const auto height = static_cast<uint32_t>(state.range(1));
    const auto png = MakePng(width, height);
    // The target is allocated once, outside the timed loop, at width × height × 4 bytes.
    std::vector<uint8_t> target(static_cast<std::size_t>(width) * height * 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KestroPlatform::DecodePngFrame(png, width, height, target));
    }
}

void PlainLibpng(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    const auto height = static_cast<uint32_t>(state.range(1));
    const auto png = MakePng(width, height);
    std::vector<uint8_t> target(static_cast<std::size_t>(width) * height * 4);
    for (auto _ : state) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        // The image is set up from the bytes on every pass, so header parsing is timed too.
        // Setting the format after begin_read asks libpng to convert to BGRA, and the 0 row stride
        // lets libpng work it out from the width.
        png_image_begin_read_from_memory(&image, png.data(), png.size());
        image.format = PNG_FORMAT_BGRA;
        png_image_finish_read(&image, nullptr, target.data(), 0, nullptr);
        benchmark::DoNotOptimize(target.data());
    }
}

// Each Args pair is width and height, for 720p and 1080p.
BENCHMARK(Ours)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(PlainLibpng)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
