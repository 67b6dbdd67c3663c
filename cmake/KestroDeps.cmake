# Every third-party dependency, found once for the whole tree. All of them are
# Debian 12 packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
add_library(kestro::uv ALIAS PkgConfig::LIBUV)

find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(date REQUIRED)
find_package(cxxopts REQUIRED)
find_package(Protobuf REQUIRED)
find_package(FlatBuffers REQUIRED)
find_program(FLATC_EXECUTABLE flatc REQUIRED)

# FFmpeg: the video decoder, its picture conversion and the file reader.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale)
add_library(kestro::ffmpeg ALIAS PkgConfig::FFMPEG)
