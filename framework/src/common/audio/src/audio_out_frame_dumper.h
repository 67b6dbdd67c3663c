#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/frame_dumper.h"

// Writes PCM of the VM's sound to "<directory>/<name><extension>" for
// diagnosis, after a 44-byte WAV header its owner writes first; closing
// patches the header's two size fields. Only used while a stream is being
// recorded. The directory is made private (0700) when this dumper creates
// it; the file is private (0600) and never followed through a link.
//
// Used on one thread at a time (its owner's).
class AudioOutFrameDumper : public FrameDumper {
  public:
    static constexpr std::size_t kWavHeaderSize = 44;

    AudioOutFrameDumper(std::string directory, std::string extension, const std::string& name);
    ~AudioOutFrameDumper() override;

    std::int32_t init() override;
    // Patches the sizes and closes the file; 0.
    std::int32_t close() override;
    std::int32_t write(const NetworkFrame& /*frame*/) override { return 0; }
    // 0, or -1 when the dumper is not initialised or the file cannot be
    // opened or written.
    std::int32_t write(const std::uint8_t* data, std::size_t length) override;

    std::string GetPath() const;
    std::uint64_t GetBytesWritten() const { return m_Total; }

    // The 44-byte header with both size fields 0.
    static std::array<std::uint8_t, kWavHeaderSize> WavHeader(std::uint16_t channels, std::uint32_t sampleRate,
                                                              std::uint16_t bitsPerSample);

  private:
    int m_Fd = -1;
    std::uint64_t m_Total = 0;
};
