// The ".wav" dumps of the decoded sound: the header, the sizes patched on
// close, private files, and the pipeline writing whole frames of the stream.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/src/audio_out_frame_dumper.h"
#include "audio/src/audio_pipeline.h"
#include "audio_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using AudioTest::Bytes;

// Reads the whole file as bytes. A missing file reads as empty.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Little-endian 32-bit read.
std::uint32_t U32At(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
}

TEST(AudioOutFrameDumperTest, HeaderFields) {
    // A 44-byte header for 2 × 16-bit at 48 kHz: byte rate 48000 × 4 = 192000 and block align 4.
    // The RIFF and data sizes at 4 and 40 stay 0 until close.
    const auto h = AudioOutFrameDumper::WavHeader(2, 48000, 16);
    const Bytes b(h.begin(), h.end());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(U32At(b, 16), 16u);
    EXPECT_EQ(U32At(b, 24), 48000u);
    EXPECT_EQ(U32At(b, 28), 192000u);
    EXPECT_EQ(b[32] | (b[33] << 8), 4);
    EXPECT_EQ(b[34], 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(U32At(b, 4), 0u);
    EXPECT_EQ(U32At(b, 40), 0u);
}

TEST(AudioOutFrameDumperTest, CloseFillsInTheSizesAndFilesArePrivate) {
    KestroTest::TempDir dir;
    const std::string folder = dir.File("dumps");
    {
        AudioOutFrameDumper dumper(folder, ".wav", "audio_out_decoder");
        ASSERT_EQ(dumper.init(), 0);
        const auto h = AudioOutFrameDumper::WavHeader(2, 48000, 16);
        // The caller writes the header itself, and the file shows the dumper stores the bytes as
        // given.
        ASSERT_EQ(dumper.write(h.data(), h.size()), 0);
        const Bytes samples(1920, 7);
        ASSERT_EQ(dumper.write(samples.data(), samples.size()), 0);
        EXPECT_EQ(dumper.GetPath(), folder + "/audio_out_decoder.wav");
    }
    // Leaving the scope closed the dumper, which patched the sizes: data 1920, and RIFF 1920 + 36
    // = 1956.
    const Bytes file = ReadFile(folder + "/audio_out_decoder.wav");
    ASSERT_EQ(file.size(), 44u + 1920u);
    EXPECT_EQ(U32At(file, 4), 1956u);
    EXPECT_EQ(U32At(file, 40), 1920u);
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/audio_out_decoder.wav").c_str(), &st), 0);
    // The dump file is created readable and writable by its owner only, and the folder is
    // accessible to its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AudioOutFrameDumperTest, WriteBeforeInitCreatesNothing) {
    KestroTest::TempDir dir;
    AudioOutFrameDumper dumper(dir.File("x"), ".wav", "audio_out_decoder");
    const Bytes data(4, 1);
    // Without init, write fails with -1 and no file appears, yet close still returns 0.
    EXPECT_EQ(dumper.write(data.data(), data.size()), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("x/audio_out_decoder.wav")));
    EXPECT_EQ(dumper.close(), 0);
}

TEST(AudioOutFrameDumperTest, LinkInPlaceOfTheFileIsNotFollowed) {
    KestroTest::TempDir dir;
    std::filesystem::create_directories(dir.File("d"));
    std::ofstream(dir.File("target")) << "keep";
    // A symlink sits where the dump file goes. init still succeeds, but the write must fail and
    // the link's target must keep its bytes.
    std::filesystem::create_symlink(dir.File("target"), dir.File("d/audio_out_decoder.wav"));
    AudioOutFrameDumper dumper(dir.File("d"), ".wav", "audio_out_decoder");
    ASSERT_EQ(dumper.init(), 0);
    const Bytes data(4, 1);
    int result = 0;
    KestroTest::CaptureLog([&] { result = dumper.write(data.data(), data.size()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ReadFile(dir.File("target")), (Bytes{'k', 'e', 'e', 'p'}));
}

// A player that keeps what the pipeline passes to enableFrameDump, so the dump's format can be
// checked.
class NullPlayer : public AudioPlayer {
  public:
    int init(const AudioFormat& /*format*/) override { return 0; }
    int start() override { return 0; }
    int stop() override { return 0; }
    int uninit() override { return 0; }
    int write(const std::uint8_t* /*data*/, std::size_t /*frames*/) override { return 0; }
    int getStats(AudioPlayerStats& /*stats*/) override { return 0; }
    bool enableFrameDump(const std::string& directory, const AudioFormat& format) override {
        dumpDirectory = directory;
        dumpFormat = format;
        return true;
    }
    std::string dumpDirectory;
    AudioFormat dumpFormat;
};

// A 16-byte PCM format record: tag 1, the channel count at 2, 48000 little-endian at 4 and 5, and
// 16 bits at 14.
Bytes PcmHeader(std::uint16_t channels) {
    Bytes h(16, 0);
    h[0] = 1;
    h[2] = static_cast<std::uint8_t>(channels);
    h[4] = 0x80;
    h[5] = 0xBB;
    h[14] = 16;
    return h;
}

TEST(AudioPipelineDumpTest, DumpHoldsWholeFramesOfTheStream) {
    // Mono, then 6 channels: the dump holds exactly the frames played.
    for (const std::uint16_t channels : {1, 6}) {
        for (const bool beforeHeader : {true, false}) {
            KestroTest::TempDir dir;
            auto player = std::make_shared<NullPlayer>();
            AudioPipeline pipeline(nullptr, player);
            if (beforeHeader) {
                // Enabled before the stream header, the player gets a format with no channels yet.
                // The file checks below still expect the right channel count.
                pipeline.EnableFrameDump(dir.File("rec"));
                EXPECT_EQ(player->dumpFormat.channels, 0);
            }
            ASSERT_EQ(pipeline.init(*AudioTest::TcpFrameOf(AudioTest::Body(kAudioFrameHeader, PcmHeader(channels)))),
                      0);
            if (!beforeHeader) {
                pipeline.EnableFrameDump(dir.File("rec"));
                EXPECT_EQ(player->dumpFormat.channels, channels);
            }
            // 480 frames of 16-bit samples plus one stray byte: 961 bytes for mono and 5761 for
            // six channels.
            Bytes data(480u * 2u * channels + 1);
            for (std::size_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<std::uint8_t>(i * 7);
            }
            pipeline.decode(AudioTest::TcpFrameOf(AudioTest::Body(kAudioFrameData, data)));
            pipeline.DisableFrameDump();
            const Bytes file = ReadFile(dir.File("rec/audio_out_decoder.wav"));
            // Only whole frames reach the dump, so the stray byte is dropped: 44 + 960 bytes for
            // mono and 44 + 5760 for six channels.
            ASSERT_EQ(file.size(), 44u + 480u * 2u * channels) << channels;
            // Byte 22 is the channel-count field of the header.
            EXPECT_EQ(file[22], channels);
            EXPECT_EQ(Bytes(file.begin() + 44, file.end()), Bytes(data.begin(), data.end() - 1));
            EXPECT_EQ(U32At(file, 40), 480u * 2u * channels);
        }
    }
}

}  // namespace
