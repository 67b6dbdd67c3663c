#pragma once

#include <cstdint>
#include <string>

#include "network/frame_dumper.h"

// Writes each received cursor frame's payload (no header) to its own file
// "<directory>/<n>.cursor", n counting from 0. The folder is private to the
// user (0700) and so is every file (0600).
//
// Used on the cursor channel's engine thread.
class CursorFrameDumper : public FrameDumper {
  public:
    static constexpr const char* kExtension = ".cursor";

    explicit CursorFrameDumper(std::string directory) : FrameDumper(std::move(directory), kExtension) {}

    std::int32_t init() override;
    std::int32_t close() override { return 0; }
    // 0 when the file was written; -1 when the dumper is not ready or the
    // file could not be written (the counter then does not advance).
    std::int32_t write(const NetworkFrame& frame) override;
    std::int32_t write(const std::uint8_t* /*data*/, std::size_t /*length*/) override { return 0; }

    std::uint32_t GetCounter() const { return m_Counter; }

  private:
    std::uint32_t m_Counter = 0;
};
