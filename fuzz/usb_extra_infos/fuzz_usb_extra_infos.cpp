// The extra-infos loader on any file content: never throws, and adding an
// entry afterwards always writes a readable file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "database/database.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One directory per fuzzing process, made once and reused by every input; each run truncates
    // the same file in it.
    static const std::string dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("kestro-fuzz-extra-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    {
        // The scope closes the stream so the bytes are on disk before the database reads them.
        std::ofstream out(dir + "/kestrousb-extra-infos.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    KestroUSB::DatabaseEnvironment env;
    env.getWriteLocation = [](std::string& o) { o = dir; return true; };
    KestroUSB::Database db(env);
    // Any content may be refused here, but the add and the reload after it must still succeed.
    db.UpdateExtraInfosMap();
    if (!db.AddExtraInfos(1, 2, {"a", "b", "c"})) {
        std::abort();
    }
    if (!db.UpdateExtraInfosMap()) {
        std::abort();
    }
    return 0;
}
