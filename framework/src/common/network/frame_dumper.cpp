/*
 * Creates the dump directory and marks the dumper initialised only when that succeeds; on failure
 * it logs, returns -1 and leaves the dumper uninitialised.
 */
#include "network/frame_dumper.h"

#include <utility>

#include "logger/logger.h"
#include "utils/src/filesystem/file_system.h"

FrameDumper::FrameDumper(std::string directory, std::string fileName)
    : m_Directory(std::move(directory)), m_FileName(std::move(fileName)) {}

std::int32_t FrameDumper::init() {
    if (!KestroUtils::CreateDirectories(m_Directory)) {
        KLOG_ERROR("failed to create dump dir {}", m_Directory);
        return -1;
    }
    m_Initialised = true;
    return 0;
}
