#pragma once

// Streams made by the ffmpeg command line at test time, split into access
// units, and small builders of media headers.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <sstream>

#include "network/tests/peer_process.h"

namespace VideoTest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs ffmpeg (argument vector, no shell) with `args` between the input and
// the output file, the output named `name` in `dir`; the bytes it wrote.
inline Bytes RunFfmpeg(const PeerTest::ScratchDir& dir, const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir.File(name));
    {
        PeerTest::PeerProcess ffmpeg(argv);
        ffmpeg.CloseStdin();
        bool found = false;
        ffmpeg.WaitForLine("\x01", &found);  // waits for the end of its output
    }
    return ReadFile(dir.File(name));
}

// An Annex B stream from the test source: `codec` libx264 or libx265, with
// access-unit delimiters so that it splits into frames.
inline Bytes MakeAnnexB(const PeerTest::ScratchDir& dir, const std::string& codec, const std::string& size,
                        int frames, const std::vector<std::string>& extra = {}, const std::string& rate = "30") {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate, "-frames:v",
                                     std::to_string(frames), "-c:v", codec, "-threads", "1"};
    // The test source is RGB: without a format the encoders pick 4:4:4.
    bool format = false;
    for (const auto& arg : extra) {
        format = format || arg == "-pix_fmt";
    }
    if (!format) {
        args.insert(args.end(), {"-pix_fmt", "yuv420p"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    const bool hevc = codec == "libx265";
    args.insert(args.end(), {"-bsf:v", hevc ? "hevc_metadata=aud=insert" : "h264_metadata=aud=insert", "-f",
                             hevc ? "hevc" : "h264"});
    return RunFfmpeg(dir, args, hevc ? "s.hevc" : "s.h264");
}

// The access units of an Annex B stream, each starting at its delimiter.
inline std::vector<Bytes> SplitAccessUnits(const Bytes& stream, bool hevc) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            const std::uint8_t header = stream[i + 3];
            const bool aud = hevc ? ((header >> 1) & 0x3F) == 35 : (header & 0x1F) == 9;
            if (aud) {
                // Take a four-byte start code whole.
                starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            }
        }
    }
    std::vector<Bytes> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

// The temporal units of an AV1 low-overhead stream ("-f obu"), each starting
// at its temporal delimiter.
inline std::vector<Bytes> SplitTemporalUnits(const Bytes& stream) {
    std::vector<Bytes> units;
    std::size_t i = 0;
    while (i < stream.size()) {
        const std::size_t start = i;
        const std::uint8_t header = stream[i];
        const int type = (header >> 3) & 0x0F;
        i += (header & 0x04) ? 2 : 1;
        std::uint64_t size = 0;
        for (int k = 0; i < stream.size(); ++k) {
            const std::uint8_t byte = stream[i++];
            size |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        i += size;
        if (type == 2 || units.empty()) {
            units.emplace_back();
        }
        units.back().insert(units.back().end(), stream.begin() + static_cast<std::ptrdiff_t>(start),
                            stream.begin() + static_cast<std::ptrdiff_t>(std::min(i, stream.size())));
    }
    return units;
}

// An AV1 stream from the test source, low-overhead format.
inline Bytes MakeAv1(const PeerTest::ScratchDir& dir, const std::string& encoder, const std::string& size, int frames,
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=30", "-frames:v",
                                     std::to_string(frames), "-c:v", encoder};
    bool format = false;
    for (const auto& arg : extra) {
        format = format || arg == "-pix_fmt";
    }
    if (!format) {
        args.insert(args.end(), {"-pix_fmt", "yuv420p"});
    }
    if (encoder == "libaom-av1") {
        args.insert(args.end(), {"-cpu-used", "8", "-threads", "1", "-lag-in-frames", "0"});
    } else {
        args.insert(args.end(), {"-preset", "12"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-f", "obu"});
    return RunFfmpeg(dir, args, "s.obu");
}

// A version-2 media header for `codec` (0 H.264, 1 HEVC, 2 AV1) with the
// given raw extensions (type, version, payload).
struct Extension {
    std::uint8_t type;
    std::uint8_t version;
    Bytes payload;
};

inline Bytes HeaderV2(std::uint8_t codec, std::uint32_t timestamp, const std::vector<Extension>& extensions = {}) {
    Bytes out = {static_cast<std::uint8_t>(2 | (codec << 4))};
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
    }
    out.push_back(static_cast<std::uint8_t>(extensions.size()));
    for (const auto& extension : extensions) {
        out.push_back(static_cast<std::uint8_t>((extension.type << 4) | extension.version));
        out.push_back(static_cast<std::uint8_t>(extension.payload.size()));
        out.push_back(static_cast<std::uint8_t>(extension.payload.size() >> 8));
        out.insert(out.end(), extension.payload.begin(), extension.payload.end());
    }
    return out;
}

inline Bytes Influx(float rate) {
    Bytes payload(10, 0);
    std::uint32_t bits = 0;
    static_assert(sizeof(bits) == sizeof(rate));
    std::memcpy(&bits, &rate, sizeof(bits));
    for (int i = 0; i < 4; ++i) {
        payload[4 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    payload[0] = 7;
    payload[8] = 9;
    return payload;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The framemd5 hashes of the pictures ffmpeg decodes from a file, and the
// same hash of one decoded picture.
inline std::string Md5Hex(const Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// A KTFP block around a media payload, as the transport builds frames.
inline Bytes KtfpBlock(const Bytes& media, std::uint8_t type) {
    Bytes block = {static_cast<std::uint8_t>((type << 4) | 2), 0};
    const auto length = static_cast<std::uint32_t>(media.size());
    for (int i = 0; i < 4; ++i) {
        block.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    block.insert(block.end(), 4, 0);
    block.insert(block.end(), media.begin(), media.end());
    return block;
}

// The picture as framemd5 hashes it: planes packed, rows without padding.
inline Bytes Packed(const AVFrame& frame) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const int size = av_image_get_buffer_size(format, frame.width, frame.height, 1);
    Bytes out(static_cast<std::size_t>(size > 0 ? size : 0));
    av_image_copy_to_buffer(out.data(), size, frame.data, frame.linesize, format, frame.width, frame.height, 1);
    return out;
}

inline std::vector<std::string> FrameMd5(const PeerTest::ScratchDir& dir, const std::string& input,
                                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-threads", "1", "-i", input};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-f", "framemd5"});
    const Bytes text = RunFfmpeg(dir, args, "out.framemd5");
    std::vector<std::string> hashes;
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto comma = line.rfind(',');
        std::string hash = line.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    return hashes;
}

}  // namespace VideoTest
