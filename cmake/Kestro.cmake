# Helpers shared by every module's CMakeLists.txt.

set(KESTRO_WARNINGS -Wall -Wextra)

if(KESTRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTRO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KESTRO_FUZZ)
  # Every library the fuzzers link is instrumented too: without coverage
  # counters in the code under test the fuzzer is blind, and without ASan
  # there a bad read inside a library goes unnoticed.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Root of the framework's include paths: #include "core/base_engine.h".
set(KESTRO_FRAMEWORK_INCLUDE ${PROJECT_SOURCE_DIR}/framework/src/common)
# Root of the engine's include paths: #include "events/kestro_event.h".
set(KESTRO_QOZ_INCLUDE ${PROJECT_SOURCE_DIR}/qoz/src)
# Root of the USB daemon's include paths: #include "transport/framework/server.h".
set(KESTRO_SDK_INCLUDE ${PROJECT_SOURCE_DIR}/sdk/src)

# kestro_warnings(target): our own warning flags on one of our targets.
function(kestro_warnings target)
  target_compile_options(${target} PRIVATE ${KESTRO_WARNINGS})
endfunction()

# kestro_framework_module(NAME name [SOURCES ...] [DEPS ...] [TEST_LIBS ...])
# One static library per framework module (framework/src/common/<name>),
# named kestro_framework_<name>; the umbrella target kestro_framework links
# every module that registered itself. Without SOURCES, every .cpp/.cc below
# the module's folder except those under tests/ is compiled. Every
# tests/*_test.cpp becomes its own test executable <name>_<stem>
# (kestro_test; files named *_peer_test.cpp are labelled "peer").
function(kestro_framework_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;TEST_LIBS" ${ARGN})
  _kestro_module(kestro_framework_${M_NAME} ${KESTRO_FRAMEWORK_INCLUDE} KESTRO_FRAMEWORK_MODULES ${M_NAME}
                 "${M_SOURCES}" "${M_DEPS}" "${M_TEST_LIBS}")
endfunction()

# kestro_qoz_module(NAME name [SOURCES ...] [DEPS ...] [TEST_LIBS ...])
# The engine's counterpart of kestro_framework_module: one library per folder
# qoz/src/<name>, named kestro_qoz_<name>, joined by the umbrella target qoz.
function(kestro_qoz_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;TEST_LIBS" ${ARGN})
  _kestro_module(kestro_qoz_${M_NAME} ${KESTRO_QOZ_INCLUDE} KESTRO_QOZ_MODULES qoz_${M_NAME}
                 "${M_SOURCES}" "${M_DEPS}" "${M_TEST_LIBS}")
endfunction()

# kestro_sdk_module(NAME name [SOURCES ...] [DEPS ...] [TEST_LIBS ...])
# The USB daemon's counterpart: one library per folder sdk/src/<name>, named
# kestro_sdk_<name>, joined by the umbrella target kestro_sdk.
function(kestro_sdk_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;TEST_LIBS" ${ARGN})
  _kestro_module(kestro_sdk_${M_NAME} ${KESTRO_SDK_INCLUDE} KESTRO_SDK_MODULES sdk_${M_NAME}
                 "${M_SOURCES}" "${M_DEPS}" "${M_TEST_LIBS}")
endfunction()

# The shared body of the module functions: the library `target` (static,
# or interface when there is no source), public include root `include`,
# registered in the global property `modules`, with its tests.
function(_kestro_module target include modules test_prefix sources deps test_libs)
  if(NOT sources)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER sources EXCLUDE REGEX "/tests/")
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${include})
    target_link_libraries(${target} PUBLIC ${deps})
    kestro_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include})
    target_link_libraries(${target} INTERFACE ${deps})
  endif()
  set_property(GLOBAL APPEND PROPERTY ${modules} ${target})
  kestro_glob_tests(PREFIX ${test_prefix} LIBS ${target} ${test_libs})
endfunction()

# kestro_glob_tests(PREFIX p LIBS ...): one test executable p_<stem> per
# tests/*_test.cpp of the current folder; tests/*_peer_test.cpp are labelled
# "peer", the others "unit". Helpers shared by several test files of the
# folder go in tests/*_fixture.cpp (linked into each executable).
function(kestro_glob_tests)
  cmake_parse_arguments(G "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB fixture_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_fixture.cpp)
  foreach(test_file ${test_files})
    get_filename_component(stem ${test_file} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(labels unit)
    if(stem MATCHES "_peer$")
      set(labels peer)
    endif()
    kestro_test(NAME ${G_PREFIX}_${stem} SOURCES ${test_file} ${fixture_files} LIBS ${G_LIBS} LABELS ${labels})
  endforeach()
endfunction()

# kestro_test(NAME name SOURCES ... LIBS ... [LABELS unit|peer|slow ...])
# One GoogleTest executable; every test case becomes a CTest test.
# Tests find committed fixtures through KESTRO_SOURCE_DIR.
function(kestro_test)
  if(NOT KESTRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    KESTRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTRO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  kestro_warnings(${T_NAME})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}"
               ENVIRONMENT "KESTRO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KESTRO_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# kestro_fuzz(NAME name SOURCES ... LIBS ... CORPUS dir)
# With KESTRO_FUZZ (clang): a libFuzzer executable fuzz_<name>.
# Always: a replay executable that runs LLVMFuzzerTestOneInput over every file
# of the corpus, registered as the CTest test fuzz_replay_<name>, so the normal
# sanitizer build checks every seed and every saved crash input.
function(kestro_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(KESTRO_FUZZ)
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_compile_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS})
  endif()
  if(KESTRO_TESTS)
    add_executable(fuzz_replay_${F_NAME} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${F_NAME} PRIVATE ${F_LIBS})
    add_test(NAME fuzz_replay_${F_NAME} COMMAND fuzz_replay_${F_NAME} ${F_CORPUS})
    set_tests_properties(fuzz_replay_${F_NAME} PROPERTIES LABELS "unit;fuzz")
  endif()
endfunction()

# kestro_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark program.
function(kestro_bench)
  if(NOT KESTRO_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${B_NAME} ${B_SOURCES})
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  kestro_warnings(bench_${B_NAME})
endfunction()
