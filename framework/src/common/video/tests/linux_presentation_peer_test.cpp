// Decoded pictures on their way to the screen: the real FFmpeg decoder
// feeds the Linux painter; the hashing backend must see exactly ffmpeg's
// pictures, and a real SDL window under Xvfb must look like ffmpeg's own
// RGB conversion of the picture placed in the same rectangle.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "linux_presentation_fixture.h"
#include "platform/gpu/sdl_gpu_renderer.h"
#include "platform/window/sdl_window_system.h"
#include "testing/peer_process.h"
#include "video/src/av1/obu_parser.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/linux/linux_image_painter.h"
#include "video/src/video_tcp_frame.h"
#include "video_test_support.h"

// SDL's X11 start-up opens the session bus, and Mesa's drivers keep a few
// allocations of their own; both live as long as the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook and reads one suppression per line; a leak whose stack passes
    // through a named library is then left out of the report.
    return "leak:libdbus-1.so\nleak:swrast_dri.so\nleak:libGLX_mesa.so\nleak:libglapi.so\n";
}

namespace KestroTest {
namespace {

using VideoTest::Bytes;

// The decoder of one stream, handing its pictures to a Linux painter.
struct DecodingPainter {
    // The same index goes to both the painter and the decoder, so the pictures the decoder
    // publishes are the ones the painter reads.
    std::shared_ptr<VideoBuffersIndex> index = std::make_shared<VideoBuffersIndex>();
    std::shared_ptr<LinuxVideoPainter> painter = std::make_shared<LinuxVideoPainter>(nullptr, index);
    // Parser state is shared by every VideoTcpFrame this struct makes, and `h264_free` is its
    // deleter, so the state is freed when the struct goes.
    std::shared_ptr<h264_stream_t> h264{h264_new(), h264_free};
    std::shared_ptr<hevc_stream_t> hevc{hevc_new(), hevc_free};
    std::shared_ptr<AV1::ObuParser> av1 = std::make_shared<AV1::ObuParser>();
    // Members are built in declaration order, so `painter` and `index` already exist when the
    // decoder is given them; declaring the decoder above them would hand it empty pointers.
    FFMPEGVideoDecoder decoder{painter, index, nullptr, DecodingMode::Software, true};

    // codec: 0 H.264, 1 HEVC, 2 AV1.
    std::int32_t Decode(const Bytes& unit, std::uint8_t codec) {
        // A new frame is made for each unit, while the parser states above carry over from one
        // unit to the next.
        auto tcpFrame = std::make_unique<VideoTcpFrame>(nullptr, h264, hevc, av1);
        // The unit is prefixed with a version-2 header for `codec` and wrapped as one block. When
        // insert takes nothing (result 0 or less), -1 is returned, so the caller's check against 0
        // fails.
        const Bytes block = VideoTest::KtfpBlock(VideoTest::Concat(VideoTest::HeaderV2(codec, 0), unit), 2);
        if (tcpFrame->insert(block.data(), block.size()) <= 0) {
            return -1;
        }
        // The frame is moved into a `std::unique_ptr<VideoFrame>` because `Decode` takes that type
        // by reference.
        std::unique_ptr<VideoFrame> frame = std::move(tcpFrame);
        return decoder.Decode(frame);
    }
};

// One encoding to check. `matrix` is the YUV matrix each draw must carry. `format` is the pixel
// format passed to framemd5; full-range streams hash as yuvj420p, so their hashes match the
// decoder's pictures.
struct StreamCase {
    const char* name;
    const char* encoder;
    const char* size;
    std::uint8_t codec;
    std::vector<std::string> extra;
    KestroPlatform::YuvMatrix matrix;
    const char* format = "yuv420p";  // of the pictures, as framemd5 hashes them
};

// Each stream is encoded by ffmpeg, and each picture is hashed with framemd5. Then one unit at a
// time is decoded and rendered, and the single draw of each present must carry that picture's hash
// and the expected matrix.
TEST(LinuxPresentationPeerTest, DecodedPicturesReachTheDeviceAsFfmpegDecodesThem) {
    const StreamCase cases[] = {
        {"H.264 720p, untagged", "libx264", "1280x720", 0, {"-bf", "0"}, KestroPlatform::YuvMatrix::Bt601},
        {"AV1 of odd size", "libaom-av1", "1921x1081", 2, {}, KestroPlatform::YuvMatrix::Bt601},
        {"H.264 tagged BT.709",
         "libx264",
         "640x360",
         0,
         {"-bf", "0", "-colorspace", "bt709"},
         KestroPlatform::YuvMatrix::Bt709},
        {"H.264 full range",
         "libx264",
         "640x360",
         0,
         {"-bf", "0", "-color_range", "pc"},
         KestroPlatform::YuvMatrix::Bt601Full,
         "yuvj420p"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        PeerTest::ScratchDir dir;
        const bool av1 = c.codec == 2;
        const Bytes stream = av1 ? VideoTest::MakeAv1(dir, c.encoder, c.size, 4, c.extra)
                                 : VideoTest::MakeAnnexB(dir, c.encoder, c.size, 4, c.extra);
        ASSERT_FALSE(stream.empty());
        const auto expected =
            VideoTest::FrameMd5(dir, dir.File(av1 ? "s.obu" : "s.h264"), {"-pix_fmt", c.format});
        const auto units =
            av1 ? VideoTest::SplitTemporalUnits(stream) : VideoTest::SplitAccessUnits(stream, false);
        // There is one unit per hashed picture, so unit k is compared with `expected[k]`.
        ASSERT_EQ(units.size(), expected.size());

        auto script = std::make_shared<KestroPlatform::GpuScript>();
        HoldableLoop loop;
        // Only its address is used, as the native handle the renderer asks for.
        int window = 0;
        auto renderer = std::make_shared<LinuxVideoRenderer>(
            1, loop, [&window] { return static_cast<void*>(&window); },
            std::make_shared<KestroPlatform::HashingGpuFactory>(script), nullptr);
        DecodingPainter source;
        ASSERT_EQ(source.decoder.Init(), 0);
        ASSERT_EQ(renderer->Init(), 0);
        renderer->AddPainter(source.painter);
        // Each unit is rendered right after it is decoded, so the last present always holds the
        // picture of unit k.
        for (std::size_t k = 0; k < units.size(); ++k) {
            ASSERT_EQ(source.Decode(units[k], c.codec), 0);
            ASSERT_EQ(renderer->Render(), 1);
            const auto presents = script->Presents();
            ASSERT_FALSE(presents.empty());
            ASSERT_EQ(presents.back().draws.size(), 1u);
            EXPECT_EQ(presents.back().draws[0].md5, expected[k]) << "picture " << k;
            EXPECT_EQ(presents.back().draws[0].matrix, c.matrix);
        }
        // GetStats reports the number of presents, which must equal one per unit.
        std::uint64_t presented = 0;
        renderer->GetStats(&presented);
        EXPECT_EQ(presented, units.size());
        // The renderer is stopped and the loop drained, so no task it posted is still pending when
        // the loop, renderer and source are destroyed at the end of the iteration.
        renderer->Stop();
        ASSERT_TRUE(loop.AwaitIdle());
    }
}

// A window of the X server with a Linux renderer on one SDL driver; the
// test thread plays the main loop.
struct Screen {
    // On any failure the constructor returns early and leaves `renderer` null; the tests check for
    // that before using the screen.
    Screen(int width, int height, const char* driver) {
        windows = std::make_unique<KestroPlatform::SdlWindowSystem>(loop);
        if (!loop.IsValid() || !windows->IsValid()) {
            return;
        }
        // SDL events reach the window system through this handler, which runs while `loop.Run()`
        // turns on the test thread.
        loop.SetNativeEventHandler([this](const SDL_Event& event) { windows->HandleNativeEvent(event); });
        // The window sits at 0,0, so a grab of the screen's top-left corner covers exactly this
        // window.
        id = windows->CreateWindow("video", KestroPlatform::WindowRect{0, 0, width, height});
        if (id == 0 || !windows->ShowWindow(id)) {
            return;
        }
        // The handle is looked up through `id` on each call, not captured once.
        renderer = std::make_shared<LinuxVideoRenderer>(
            1, loop, [this] { return windows->GetNativeHandle(id); },
            std::make_shared<KestroPlatform::SdlGpuFactory>(driver), nullptr);
        renderer->Init();
    }
    // The renderer is interrupted and its device released before the window it draws into is
    // destroyed.
    ~Screen() {
        if (renderer) {
            renderer->Interrupt();
            renderer->ReleaseDeviceNow();
        }
        if (id != 0) {
            windows->DestroyWindow(id);
        }
    }
    // A few renders from a rendering thread (so that the window is surely
    // mapped for the last), each after a layout change that forces a present.
    std::vector<std::int32_t> Present(std::uint64_t width, std::uint64_t height) {
        // The test thread runs the loop while a second thread renders. `Run` returns once the
        // posted Stop task runs after the third render, and `results` is read only after the join.
        std::vector<std::int32_t> results;
        std::thread rendering([&] {
            for (int turn = 0; turn < 3; ++turn) {
                renderer->SetWindowSize(width, height);
                results.push_back(renderer->Render());
            }
            // Stop is posted as a task rather than called directly, so the loop on the test thread
            // ends itself.
            loop.PostTask([this] { loop.Stop(); });
        });
        loop.Run();
        rendering.join();
        return results;
    }

    // Members are destroyed in reverse order, so the renderer goes before the window system, and
    // the window system before the loop it was given.
    KestroPlatform::SdlMainLoop loop;
    std::unique_ptr<KestroPlatform::SdlWindowSystem> windows;
    uint32_t id = 0;
    std::shared_ptr<LinuxVideoRenderer> renderer;
};

// One Xvfb for the suite, on the display number it picks itself.
class XvfbPresentationTest : public ::testing::TestWithParam<const char*> {
  protected:
    // Xvfb is started with `-displayfd 3` and handed the pipe's write end. It writes the display
    // number it chose there.
    static void SetUpTestSuite() {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        PeerProcess::Options options;
        options.inheritFd = fds[1];
        xvfb = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24",
                                     "-noreset", "-nolisten", "tcp"},
            options);
        // The parent's copy of the write end is closed so that only Xvfb holds it. If Xvfb exits
        // early, poll reports the hang-up, read returns 0 and the assertion fails instead of
        // waiting.
        close(fds[1]);
        // Xvfb writes the number and its newline apart: read up to the
        // newline, or it fails writing into a closed pipe.
        std::string number;
        while (number.find('\n') == std::string::npos) {
            pollfd ready{fds[0], POLLIN, 0};
            // Each wait is bounded by `kAwaitLimit`, counted in milliseconds.
            ASSERT_EQ(poll(&ready, 1, static_cast<int>(kAwaitLimit.count())), 1) << "Xvfb did not start";
            char buffer[16] = {};
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            ASSERT_GT(got, 0) << "Xvfb did not start";
            number.append(buffer, static_cast<std::size_t>(got));
        }
        close(fds[0]);
        // For example, "99\n" read from the pipe becomes ":99".
        display = ":" + number.substr(0, number.find('\n'));
        setenv("DISPLAY", display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // Mesa unloads its drivers with the last window; kept loaded, the
        // leak report can name them.
        for (const char* library : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
            // The result is not checked: a library that fails to load only leaves the leak report
            // without its name.
            dlopen(library, RTLD_NOW | RTLD_NODELETE);
        }

        // The scratch directory lives for the whole suite. Two 1280x720 pictures are encoded
        // without B-frames and with access-unit delimiters inserted. `frames` is ffmpeg's own raw
        // I420 decode of that stream, one picture after the other.
        dir = std::make_unique<PeerTest::ScratchDir>();
        const std::vector<std::string> encode = {
            "-f",        "lavfi",   "-i",       "testsrc2=size=1280x720:rate=30",
            "-frames:v", "2",       "-pix_fmt", "yuv420p",
            "-c:v",      "libx264", "-bf",      "0",
            "-threads",  "1",       "-bsf:v",   "h264_metadata=aud=insert",
            "-f",        "h264"};
        stream = VideoTest::RunFfmpeg(*dir, encode, "s.h264");
        frames = VideoTest::RunFfmpeg(
            *dir, {"-i", dir->File("s.h264"), "-f", "rawvideo", "-pix_fmt", "yuv420p"}, "frames.yuv");
    }
    // The directory is removed first, then the Xvfb process is ended when its holder is reset.
    static void TearDownTestSuite() {
        dir.reset();
        xvfb.reset();
    }

    // ffmpeg's RGB of a raw 1280x720 I420 picture scaled into `target` of
    // a black `width` x `height` window. The stream is untagged: BT.601,
    // limited range, as ffmpeg made it from the RGB test source. SDL's 2D
    // renderer scales pictures by their nearest samples after a full
    // chroma interpolation; the reference does the same.
    static Bytes Reference(const Bytes& picture, const KestroPlatform::GpuRect& target, int width, int height,
                           const std::string& turn = {}) {
        // Example: target {0,69,1000,563} in a 1000x700 window gives
        // "scale=1000:563:…,pad=1000:700:0:69:black". A `turn` such as "transpose=clock," runs
        // before the scale.
        const std::string input = dir->File("picture.yuv");
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(picture.data()),
                   static_cast<std::streamsize>(picture.size()));
        const std::string filter =
            turn + "scale=" + std::to_string(target.width) + ":" + std::to_string(target.height) +
            ":in_color_matrix=bt601:in_range=tv:flags=neighbor+full_chroma_int+full_chroma_inp,pad=" +
            std::to_string(width) + ":" + std::to_string(height) + ":" + std::to_string(target.x) + ":" +
            std::to_string(target.y) + ":black";
        return VideoTest::RunFfmpeg(*dir,
                                    {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1280x720", "-i", input,
                                     "-vf", filter, "-f", "rawvideo", "-pix_fmt", "rgb24"},
                                    "reference.rgb");
    }
    // The screen's top-left `width` x `height` as RGB.
    static Bytes Screenshot(int width, int height) {
        // One frame is grabbed from the display at offset 0,0 as rgb24 on standard output, which
        // is width*height*3 bytes.
        const CommandResult grab = RunCommand({"/usr/bin/ffmpeg",
                                               "-hide_banner",
                                               "-loglevel",
                                               "error",
                                               "-f",
                                               "x11grab",
                                               "-draw_mouse",
                                               "0",
                                               "-draw_mouse",
                                               "0",
                                               "-video_size",
                                               std::to_string(width) + "x" + std::to_string(height),
                                               "-i",
                                               display + "+0,0",
                                               "-frames:v",
                                               "1",
                                               "-f",
                                               "rawvideo",
                                               "-pix_fmt",
                                               "rgb24",
                                               "-"});
        EXPECT_EQ(grab.status, 0);
        return Bytes(grab.output.begin(), grab.output.end());
    }
    // This is the peak signal-to-noise ratio over all bytes. Unequal or empty inputs give 0, which
    // fails every at-least-30 check, and identical inputs give 100. Example: a mean squared error
    // of 65.025 gives 10*log10(65025/65.025) = 30 dB.
    static double Psnr(const Bytes& a, const Bytes& b) {
        if (a.size() != b.size() || a.empty()) {
            return 0.0;
        }
        double sum = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
            sum += d * d;
        }
        const double mse = sum / static_cast<double>(a.size());
        return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    }

    // These are shared by every test of the suite. `display` stays empty if set-up failed before
    // setting it, and each test checks for that first.
    static inline std::unique_ptr<PeerProcess> xvfb;
    static inline std::unique_ptr<PeerTest::ScratchDir> dir;
    static inline std::string display;
    static inline Bytes stream;
    static inline Bytes frames;
};

TEST_P(XvfbPresentationTest, TheWindowShowsThePictureInItsRectangle) {
    ASSERT_FALSE(display.empty()) << "no X server";
    // An I420 picture of 1280x720 takes 1382400 bytes: the luma plane plus two quarter-size chroma
    // planes.
    constexpr std::size_t kPicture = 1280 * 720 * 3 / 2;
    ASSERT_EQ(frames.size(), 2 * kPicture);
    const Bytes first(frames.begin(), frames.begin() + kPicture);
    const Bytes second(frames.begin() + kPicture, frames.end());
    // The wrong pictures the comparison must tell apart.
    Bytes swapped = first;
    // The luma plane is 921600 bytes, and each chroma plane is 230400 bytes.
    const std::size_t luma = 1280 * 720;
    const std::size_t chroma = luma / 4;
    // The U and V planes are exchanged.
    std::swap_ranges(swapped.begin() + luma, swapped.begin() + luma + chroma,
                     swapped.begin() + luma + chroma);
    Bytes shifted = first;
    // Each chroma plane is moved down by one row of 640 bytes. Its top row keeps its old values.
    for (const std::size_t plane : {luma, luma + chroma}) {
        std::copy(first.begin() + plane, first.begin() + plane + chroma - 640, shifted.begin() + plane + 640);
    }

    struct Window {
        int width;
        int height;
        KestroPlatform::GpuRect target;
    };
    // The window's aspect of about 1.4286 over the stream's 1.7778 gives about 0.8036. The picture
    // is then 700*0.8036 ≈ 563 rows high, starting at (700-563)/2 ≈ 69, which is the second
    // target.
    const float letterbox = (1000.0f / 700.0f) / (1280.0f / 720.0f);
    for (const Window& w : {Window{1280, 720, {0, 0, 1280, 720}}, Window{1000, 700, {0, 69, 1000, 563}}}) {
        SCOPED_TRACE(std::to_string(w.width) + "x" + std::to_string(w.height));
        Screen window(w.width, w.height, GetParam());
        ASSERT_TRUE(window.renderer) << SDL_GetError();
        DecodingPainter source;
        ASSERT_EQ(source.decoder.Init(), 0);
        window.renderer->AddPainter(source.painter);
        // The y scale is 1 when the window has the stream's own size, and the letterbox factor
        // otherwise.
        window.renderer->SetPainterTransform(
            source.painter,
            {1, 0, 0, 0, 0, w.width == 1280 ? 1.0f : letterbox, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
        const auto units = VideoTest::SplitAccessUnits(stream, false);
        // Only the first unit is decoded, so the screen must show `first`.
        ASSERT_EQ(source.Decode(units.at(0), 0), 0);
        EXPECT_EQ(window.Present(static_cast<std::uint64_t>(w.width), static_cast<std::uint64_t>(w.height)),
                  (std::vector<std::int32_t>{1, 1, 1}));

        const Bytes screen = Screenshot(w.width, w.height);
        // When the variable is set, the grab is also written as a binary PPM named after it, the
        // driver and the width.
        if (const char* keep = getenv("KESTRO_KEEP_SCREENSHOT")) {
            std::ofstream out(std::string(keep) + "-" + GetParam() + "-" + std::to_string(w.width) + ".ppm",
                              std::ios::binary);
            out << "P6\n" << w.width << " " << w.height << "\n255\n";
            out.write(reinterpret_cast<const char*>(screen.data()),
                      static_cast<std::streamsize>(screen.size()));
        }
        // The right picture must reach 30 dB, and each wrong one must fall below it. `second` is
        // the next frame of the moving test source.
        const double right = Psnr(screen, Reference(first, w.target, w.width, w.height));
        EXPECT_GE(right, 30.0);
        EXPECT_LT(Psnr(screen, Reference(swapped, w.target, w.width, w.height)), 30.0);
        EXPECT_LT(Psnr(screen, Reference(shifted, w.target, w.width, w.height)), 30.0);
        EXPECT_LT(Psnr(screen, Reference(second, w.target, w.width, w.height)), 30.0);
        std::cout << GetParam() << " " << w.width << "x" << w.height << ": " << right << " dB\n";
    }
}

TEST_P(XvfbPresentationTest, ATurnedStreamAndAnImageAboveOrBelowIt) {
    ASSERT_FALSE(display.empty()) << "no X server";
    constexpr std::size_t kPicture = 1280 * 720 * 3 / 2;
    ASSERT_EQ(frames.size(), 2 * kPicture);
    const Bytes first(frames.begin(), frames.begin() + kPicture);
    Screen window(1000, 700, GetParam());
    ASSERT_TRUE(window.renderer) << SDL_GetError();
    DecodingPainter source;
    ASSERT_EQ(source.decoder.Init(), 0);
    // The remote screen turned by a quarter (rotation code 1): a turn of
    // -90 degrees in the layout's y-up space, then a pillar-box scale.
    const float pillar = (720.0f / 1280.0f) / (1000.0f / 700.0f);
    window.renderer->AddPainter(source.painter);
    // The matrix combines the quarter turn with the pillar-box scale. That scale is
    // (720/1280)/(1000/700) ≈ 0.39375, so 1000*0.39375 ≈ 394 columns, starting at (1000-394)/2 =
    // 303.
    window.renderer->SetPainterTransform(source.painter,
                                         {0, -1, 0, 0, pillar, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // A solid red image over the middle of the picture.
    auto image = std::make_shared<LinuxImagePainter>();
    // Each pixel is 0xFFFF0000, which the expected image paints as pure red. The stride of 400 is
    // 100 pixels of 4 bytes.
    const std::vector<std::uint32_t> red(100 * 100, 0xFFFF0000u);
    ASSERT_TRUE(
        image->SetImage(reinterpret_cast<const std::uint8_t*>(red.data()), red.size() * 4, 100, 100, 400));
    // The image covers x 450..549 and y 300..399. This is the square `paintRed` writes, and it
    // lies wholly inside the picture's columns 303..697.
    image->SetPosition(450, 300);
    window.renderer->AddPainter(image);
    // Painters are sorted again after adding one, so the draw order reflects z.
    window.renderer->SortPainters();
    const auto units = VideoTest::SplitAccessUnits(stream, false);
    ASSERT_EQ(source.Decode(units.at(0), 0), 0);

    // The turned picture covers x 303..697, all rows.
    Bytes expected = Reference(first, {303, 0, 394, 700}, 1000, 700, "transpose=clock,");
    // `transpose=clock` turns the 1280x720 picture to 720x1280 before it is scaled to 394x700.
    // `plain` keeps the picture without the red square.
    const Bytes plain = expected;
    auto paintRed = [](Bytes& rgb) {
        for (int y = 300; y < 400; ++y) {
            for (int x = 450; x < 550; ++x) {
                // This is the byte offset of pixel (x, y) in a 1000-wide rgb24 image.
                const std::size_t at = static_cast<std::size_t>((y * 1000 + x) * 3);
                rgb[at] = 255;
                rgb[at + 1] = 0;
                rgb[at + 2] = 0;
            }
        }
    };
    paintRed(expected);
    ASSERT_EQ(window.Present(1000, 700), (std::vector<std::int32_t>{1, 1, 1}));
    const Bytes above = Screenshot(1000, 700);
    EXPECT_GE(Psnr(above, expected), 30.0);
    // The grab must also differ from the bare picture, so a missing image cannot pass.
    EXPECT_LT(Psnr(above, plain), 30.0);

    // Below the stream, the image is hidden where the picture is.
    image->SetZOrder(-1);
    // With z -1 the image is drawn before the picture. Since it lies wholly inside the picture,
    // nothing of it stays visible.
    window.renderer->SortPainters();
    ASSERT_EQ(window.Present(1000, 700), (std::vector<std::int32_t>{1, 1, 1}));
    const Bytes below = Screenshot(1000, 700);
    EXPECT_GE(Psnr(below, plain), 30.0);
    EXPECT_LT(Psnr(below, expected), 30.0);
    std::cout << GetParam() << " turned: " << Psnr(above, expected) << " / " << Psnr(below, plain) << " dB\n";
}

// The test runs once per SDL driver, and the name generator turns each driver name into the
// test-name suffix.
INSTANTIATE_TEST_SUITE_P(Drivers, XvfbPresentationTest, ::testing::Values("opengl", "software"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace KestroTest
