// The SDL backend with the software render driver on SDL's offscreen video
// driver: pictures are read back with SDL_RenderReadPixels.
#include "platform/gpu/sdl_gpu_renderer.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/window/sdl_window_system.h"

namespace KestroPlatform {
namespace {

class SdlGpuTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("SDL_VIDEODRIVER", "offscreen", 0);
        // The window surface of the software driver without a hidden GL
        // renderer behind it.
        ::setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    }
    void SetUp() override {
        windows = std::make_unique<SdlWindowSystem>(loop);
        ASSERT_TRUE(windows->IsValid()) << SDL_GetError();
        window = windows->CreateWindow("gpu", WindowRect{0, 0, 64, 32});
        ASSERT_NE(window, 0u);
        SdlGpuFactory factory("software");
        gpu = factory.CreateRenderer(windows->GetNativeHandle(window));
        ASSERT_TRUE(gpu) << SDL_GetError();
        sdl = SDL_GetRenderer(static_cast<SDL_Window*>(windows->GetNativeHandle(window)));
    }
    void TearDown() override {
        gpu.reset();
        windows.reset();
    }

    // ARGB of one output pixel of the frame last drawn.
    std::array<int, 3> Pixel(int x, int y) {
        uint32_t value = 0;
        const SDL_Rect rect{x, y, 1, 1};
        EXPECT_EQ(SDL_RenderReadPixels(sdl, &rect, SDL_PIXELFORMAT_ARGB8888, &value, 4), 0) << SDL_GetError();
        return {static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>(value & 0xFF)};
    }
    static void ExpectNear(const std::array<int, 3>& got, const std::array<int, 3>& want, const char* what) {
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(got[i], want[i], 12) << what << " component " << i;
        }
    }

    SdlMainLoop loop;
    std::unique_ptr<SdlWindowSystem> windows;
    uint32_t window = 0;
    std::unique_ptr<GpuRenderer> gpu;
    SDL_Renderer* sdl = nullptr;
};

TEST_F(SdlGpuTest, YuvTexturesShowTheirColourWithChromaInPlace) {
    EXPECT_EQ(gpu->GetOutputSize(), (std::pair<int32_t, int32_t>{64, 32}));
    EXPECT_GT(gpu->GetMaxTextureSize(), 1024);
    // 7 x 5 pictures: odd sizes, chroma 4 x 3. BT.601 limited red is
    // Y 81, U 90, V 240; swapping U and V gives a blue.
    const int32_t w = 7;
    const int32_t h = 5;
    std::vector<uint8_t> y(static_cast<std::size_t>(w * h), 81);
    std::vector<uint8_t> u(12, 90);
    std::vector<uint8_t> v(12, 240);
    std::vector<uint8_t> uv;
    for (int i = 0; i < 12; ++i) {
        uv.push_back(90);
        uv.push_back(240);
    }
    const TextureId planar = gpu->CreateTexture(TextureFormat::Iyuv, w, h);
    const TextureId semi = gpu->CreateTexture(TextureFormat::Nv12, w, h);
    ASSERT_NE(planar, 0u);
    ASSERT_NE(semi, 0u);
    ASSERT_TRUE(gpu->UpdateYuvTexture(planar, y.data(), w, u.data(), 4, v.data(), 4));
    ASSERT_TRUE(gpu->UpdateNvTexture(semi, y.data(), w, uv.data(), 8));
    EXPECT_FALSE(gpu->UpdateYuvTexture(semi, y.data(), w, u.data(), 4, v.data(), 4));
    ASSERT_TRUE(gpu->Clear());
    ASSERT_TRUE(gpu->Draw(planar, GpuRect{0, 0, 16, 16}, 0.0));
    ASSERT_TRUE(gpu->Draw(semi, GpuRect{32, 0, 16, 16}, 0.0));
    ExpectNear(Pixel(15, 15), {255, 0, 0}, "planar corner");
    ExpectNear(Pixel(40, 8), {255, 0, 0}, "semi-planar");
    ExpectNear(Pixel(20, 20), {0, 0, 0}, "background");
    ASSERT_TRUE(gpu->Present());
}

TEST_F(SdlGpuTest, RotatedDrawAndBlendedImage) {
    // A 4 x 2 image, left half white, right half green, turned by 90
    // degrees clockwise about the centre of its target: the white half ends
    // on top.
    std::vector<uint32_t> pixels = {0xFFFFFFFF, 0xFFFFFFFF, 0xFF00FF00, 0xFF00FF00,
                                    0xFFFFFFFF, 0xFFFFFFFF, 0xFF00FF00, 0xFF00FF00};
    const TextureId image = gpu->CreateTexture(TextureFormat::Argb8888, 4, 2);
    ASSERT_NE(image, 0u);
    ASSERT_TRUE(gpu->UpdateArgbTexture(image, reinterpret_cast<const uint8_t*>(pixels.data()), 16));
    ASSERT_TRUE(gpu->Clear());
    // Target 16 x 8 centred at (16, 16): after the turn it covers x 12..20, y 8..24.
    ASSERT_TRUE(gpu->Draw(image, GpuRect{8, 12, 16, 8}, 90.0));
    ExpectNear(Pixel(16, 10), {255, 255, 255}, "top half");
    ExpectNear(Pixel(16, 22), {0, 255, 0}, "bottom half");
    ExpectNear(Pixel(9, 16), {0, 0, 0}, "outside after the turn");

    // Half-transparent red over it with blending on.
    const uint32_t half = 0x80FF0000;
    const TextureId cursor = gpu->CreateTexture(TextureFormat::Argb8888, 1, 1);
    ASSERT_TRUE(gpu->UpdateArgbTexture(cursor, reinterpret_cast<const uint8_t*>(&half), 4));
    ASSERT_TRUE(gpu->SetBlend(cursor, true));
    ASSERT_TRUE(gpu->Draw(cursor, GpuRect{12, 20, 8, 4}, 0.0));
    ExpectNear(Pixel(16, 22), {128, 127, 0}, "blended");
    gpu->DestroyTexture(cursor);
    gpu->DestroyTexture(image);
    EXPECT_FALSE(gpu->Draw(image, GpuRect{0, 0, 1, 1}, 0.0));
}

TEST(SdlGpuFactoryTest, UnknownDriverAndResetEvents) {
    SdlGpuFactory factory("no-such-driver");
    int notAWindow = 0;
    EXPECT_FALSE(factory.CreateRenderer(&notAWindow));
    EXPECT_FALSE(factory.CreateRenderer(nullptr));
    SDL_Event event{};
    event.type = SDL_RENDER_DEVICE_RESET;
    EXPECT_TRUE(IsRenderResetEvent(event));
    event.type = SDL_RENDER_TARGETS_RESET;
    EXPECT_TRUE(IsRenderResetEvent(event));
    event.type = SDL_WINDOWEVENT;
    EXPECT_FALSE(IsRenderResetEvent(event));
}

}  // namespace
}  // namespace KestroPlatform
