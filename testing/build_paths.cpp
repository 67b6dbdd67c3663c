#include "testing/build_paths.h"

#include <cstdlib>

// The one place the trees' absolute paths are compiled in.
const char* KestroTestSourceDir() {
    const char* dir = std::getenv("KESTRO_SOURCE_DIR");
    return dir != nullptr ? dir : KESTRO_BUILD_SOURCE_DIR;
}

const char* KestroTestBinaryDir() {
    const char* dir = std::getenv("KESTRO_BINARY_DIR");
    return dir != nullptr ? dir : KESTRO_BUILD_BINARY_DIR;
}
