#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/frame_dumper.h"

// Writes the payload of every received video frame, from a key frame on, into
// one file "video" + extension in the dump folder: the raw elementary stream
// as the streamer sent it. The dump holds what the remote desktop showed: it
// runs only when asked, the folder is private to the user (0700), the file
// 0600, and an existing symbolic link in its place is refused, not followed.
//
// Channel's engine thread (under the channel's lock).
class VideoFrameDumper : public FrameDumper {
  public:
    VideoFrameDumper(std::string directory, std::string extension);
    ~VideoFrameDumper() override;

    std::int32_t init() override;
    std::int32_t close() override;
    std::int32_t write(const NetworkFrame& frame) override;
    std::int32_t write(const std::uint8_t* data, std::size_t length) override;
    void SetWaitForKeyFrame(bool wait) { m_WaitForKeyFrame = wait; }
    std::string GetPath() const;

  private:
    bool m_Enabled = false;
    int m_Fd = -1;
    bool m_WaitForKeyFrame = true;
};
