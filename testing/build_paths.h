#pragma once

// Where the source and build trees are, for test code: the value of
// KESTRO_SOURCE_DIR / KESTRO_BINARY_DIR in the environment (CTest sets both),
// else the trees this build was configured with. Every test source is
// compiled with this header and with the macros KESTRO_SOURCE_DIR and
// KESTRO_BINARY_DIR naming these functions, so that no absolute path is part
// of a test's compile line and a fresh clone in another folder reuses the
// compiler cache. Any thread.

const char* KestroTestSourceDir();
const char* KestroTestBinaryDir();
