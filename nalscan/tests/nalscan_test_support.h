// Helpers shared by the nalscan tests: a bit writer for hand-made syntax,
// Annex B splitting, and running the ffmpeg tools to make real streams.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nalscan_test {

using Bytes = std::vector<uint8_t>;

// MSB-first bit writer with the Exp-Golomb codes, independent of the library.
class BitWriter {
public:
    void u(int n, uint64_t v);
    void ue(uint64_t v);
    void se(int64_t v);
    void trailing();  // stop bit and alignment
    Bytes bytes() const;
    size_t bits() const { return bits_.size(); }

private:
    std::vector<uint8_t> bits_;
};

// A NAL unit with a header, the RBSP escaped as a stream would carry it.
Bytes MakeNal(std::initializer_list<uint8_t> header, const Bytes& rbsp);

// The NAL units of an Annex B stream (start codes removed), found with find_nal_unit.
std::vector<Bytes> SplitAnnexB(const Bytes& stream);

// Runs argv (no shell); returns the exit status and captures stdout.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr);

bool HaveTool(const std::string& name);

Bytes ReadFile(const std::string& path);

// A temporary folder removed with its content at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// "key=value" lines of ffprobe's first video stream.
std::map<std::string, std::string> ProbeStream(const std::string& file);

// Bit i (MSB first) of a byte buffer.
inline int BitAt(const uint8_t* p, size_t i) { return (p[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace nalscan_test
