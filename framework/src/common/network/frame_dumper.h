#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A received media frame (defined with the frame protocols).
class NetworkFrame;

// Base of the diagnostic dumpers that write received media to files: it holds
// the dump directory and the file name and creates the directory. Each
// dumper implements the write that matches its media and returns 0 from the
// other without doing anything; an uninitialised dumper writes nothing and
// returns -1 from its media's write. A derived init calls this one first and
// returns its failure unchanged.
//
// Used on the thread that receives the media.
class FrameDumper {
  public:
    FrameDumper(std::string directory, std::string fileName);
    virtual ~FrameDumper() = default;

    // Creates the directory with every missing parent. 0, or -1 (logged) when
    // it cannot be made; the dumper then stays uninitialised.
    virtual std::int32_t init();
    // Finishes the dump file(s).
    virtual std::int32_t close() = 0;
    // 0, or -1 on failure.
    virtual std::int32_t write(const NetworkFrame& frame) = 0;
    virtual std::int32_t write(const std::uint8_t* data, std::size_t length) = 0;

    const std::string& GetDirectory() const { return m_Directory; }
    const std::string& GetFileName() const { return m_FileName; }
    bool IsInitialised() const { return m_Initialised; }

  private:
    std::string m_Directory;
    std::string m_FileName;
    bool m_Initialised = false;
};
