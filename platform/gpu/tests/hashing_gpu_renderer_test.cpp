// The hashing backend: hashes ignore the pitch, draws and presents are
// recorded, failures come on command.
#include "platform/gpu/hashing_gpu_renderer.h"

#include <gtest/gtest.h>

#include <vector>

namespace KestroPlatform {
namespace {

struct Planes {
    // An odd-sized I420 picture, packed and with padded rows.
    Planes(int32_t width, int32_t height, int32_t padding)
        : width(width), height(height), cw((width + 1) / 2), ch((height + 1) / 2) {
        // Planes are filled in order Y, U, V, and packed takes only the visible bytes of each row
        // in that same order, so it is exactly what the hash of an upload must cover.
        for (int32_t plane = 0; plane < 3; ++plane) {
            const int32_t w = plane == 0 ? width : cw;
            const int32_t h = plane == 0 ? height : ch;
            pitch[plane] = w + padding;
            // Padding bytes stay 0xEE, so a hash that read past the visible row width would differ
            // from the hash of packed.
            data[plane].assign(static_cast<std::size_t>(pitch[plane] * h), 0xEE);
            for (int32_t row = 0; row < h; ++row) {
                for (int32_t x = 0; x < w; ++x) {
                    const auto value = static_cast<uint8_t>((x * 7 + row * 3 + plane * 50) & 0xFF);
                    data[plane][static_cast<std::size_t>(row * pitch[plane] + x)] = value;
                    packed.push_back(value);
                }
            }
        }
    }
    // cw and ch are the chroma sizes, half rounded up: 1921 x 1081 gives 961 x 541.
    int32_t width, height, cw, ch;
    int32_t pitch[3]{};
    std::vector<uint8_t> data[3];
    std::vector<uint8_t> packed;
};

class HashingGpuTest : public ::testing::Test {
  protected:
    std::shared_ptr<GpuScript> script = std::make_shared<GpuScript>();
    HashingGpuFactory factory{script};
    // The hashing factory takes any non-null pointer as a window, so the address of this int is
    // enough.
    int window = 0;
};

TEST_F(HashingGpuTest, HashOfVisiblePlanesIgnoresPitch) {
    auto gpu = factory.CreateRenderer(&window);
    ASSERT_TRUE(gpu);
    // The same picture without padding and with 13 padding bytes per row must give the same hash;
    // with 13, the Y pitch is 1934.
    for (const int32_t padding : {0, 13}) {
        Planes planes(1921, 1081, padding);
        const TextureId texture = gpu->CreateTexture(TextureFormat::Iyuv, planes.width, planes.height);
        ASSERT_NE(texture, 0u);
        ASSERT_TRUE(gpu->UpdateYuvTexture(texture, planes.data[0].data(), planes.pitch[0],
                                          planes.data[1].data(), planes.pitch[1], planes.data[2].data(),
                                          planes.pitch[2]));
        ASSERT_TRUE(gpu->Clear());
        ASSERT_TRUE(gpu->Draw(texture, GpuRect{1, 2, 3, 4}, 90.0));
        ASSERT_TRUE(gpu->Present());
        const auto presents = script->Presents();
        ASSERT_FALSE(presents.empty());
        ASSERT_EQ(presents.back().draws.size(), 1u);
        const DrawRecord& draw = presents.back().draws[0];
        EXPECT_EQ(draw.md5, Md5Hex(planes.packed.data(), planes.packed.size())) << "padding " << padding;
        // 1921 * 1081 + 2 * 961 * 541 = 3,116,403 bytes, matching VisibleBytes.
        EXPECT_EQ(static_cast<int64_t>(planes.packed.size()), VisibleBytes(TextureFormat::Iyuv, 1921, 1081));
        EXPECT_EQ(draw.target, (GpuRect{1, 2, 3, 4}));
        EXPECT_EQ(draw.angle, 90.0);
        // The texture is destroyed on each pass so the live texture count is back to 0 after the
        // loop.
        gpu->DestroyTexture(texture);
    }
    EXPECT_EQ(script->LiveTextures(), 0u);
}

TEST_F(HashingGpuTest, FailuresOnCommandAndLimits) {
    script->FailNextCreate();
    // The scripted failure is used up by this call, so the next create succeeds.
    EXPECT_FALSE(factory.CreateRenderer(&window));
    auto gpu = factory.CreateRenderer(&window);
    ASSERT_TRUE(gpu);
    // A null window handle is refused; the count at the end shows that the refused creates are not
    // counted as created renderers.
    EXPECT_FALSE(factory.CreateRenderer(nullptr));

    script->SetMaxTextureSize(64);
    EXPECT_EQ(gpu->CreateTexture(TextureFormat::Argb8888, 65, 8), 0u);
    const TextureId texture = gpu->CreateTexture(TextureFormat::Argb8888, 2, 2);
    ASSERT_NE(texture, 0u);
    const std::vector<uint8_t> pixels(16, 0x7F);
    // A wrong format and a pitch shorter than a row are refused.
    EXPECT_FALSE(gpu->UpdateNvTexture(texture, pixels.data(), 2, pixels.data(), 2));
    // A 2-pixel ARGB row needs 8 bytes, so a pitch of 4 is refused.
    EXPECT_FALSE(gpu->UpdateArgbTexture(texture, pixels.data(), 4));
    script->FailNextUpload();
    EXPECT_FALSE(gpu->UpdateArgbTexture(texture, pixels.data(), 8));
    EXPECT_TRUE(gpu->UpdateArgbTexture(texture, pixels.data(), 8));
    script->FailNextPresent();
    // The failed present is not recorded, so only the second one is counted.
    EXPECT_FALSE(gpu->Present());
    EXPECT_TRUE(gpu->Present());
    EXPECT_EQ(script->PresentCount(), 1u);
    EXPECT_EQ(script->RenderersCreated(), 1u);
    gpu.reset();
    // Dropping the renderer takes it off the live count.
    EXPECT_EQ(script->LiveRenderers(), 0u);
}

}  // namespace
}  // namespace KestroPlatform
