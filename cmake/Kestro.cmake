# Helpers shared by every module's CMakeLists.txt.

# Our own code builds without a warning; scripts/test (CI) turns KESTRO_WERROR
# on so that it stays that way.
# -Wnon-virtual-dtor is left out on purpose: our observer interfaces have a
# protected non-virtual destructor (owners never delete through them), which
# that warning reports for every implementation.
set(KESTRO_WARNINGS -Wall -Wextra -Wimplicit-fallthrough -Wformat=2 $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>)
if(KESTRO_WERROR)
  list(APPEND KESTRO_WARNINGS -Werror)
endif()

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

# kestro_glob_tests(PREFIX p LIBS ...): the tests of the current folder's
# tests/ as one test executable per module and label: p_tests holds every
# tests/*_test.cpp ("unit"), p_peer_tests every tests/*_peer_test.cpp ("peer"),
# p_slow_tests every tests/*_slow_test.cpp (slow peers: a browser, QEMU, a
# whole session; labels "peer" and "slow", so `ctest -LE slow` skips them).
# Each test file is compiled once, as the object library p_<stem>, so a
# module's CMakeLists.txt can still give one test file its own definitions or
# dependencies (target_compile_definitions(p_<stem> ...)). Helpers shared by
# several test files of the folder go in tests/*_fixture.cpp: they are
# compiled once into the module's test-support library p_test_support, linked
# into both executables. PREFIX must be unique among modules.
function(kestro_glob_tests)
  cmake_parse_arguments(G "" "PREFIX" "LIBS" ${ARGN})
  if(NOT KESTRO_TESTS)
    return()
  endif()
  file(GLOB test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB fixture_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_fixture.cpp)
  if(NOT test_files)
    return()
  endif()
  set(support)
  if(fixture_files)
    set(support ${G_PREFIX}_test_support)
    add_library(${support} OBJECT ${fixture_files})
    _kestro_test_object(${support} ${G_LIBS})
  endif()
  set(unit_objects)
  set(peer_objects)
  set(slow_objects)
  foreach(test_file ${test_files})
    get_filename_component(stem ${test_file} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    add_library(${G_PREFIX}_${stem} OBJECT ${test_file})
    _kestro_test_object(${G_PREFIX}_${stem} ${G_LIBS})
    if(stem MATCHES "_slow$")
      list(APPEND slow_objects ${G_PREFIX}_${stem})
    elseif(stem MATCHES "_peer$")
      list(APPEND peer_objects ${G_PREFIX}_${stem})
    else()
      list(APPEND unit_objects ${G_PREFIX}_${stem})
    endif()
  endforeach()
  if(unit_objects)
    kestro_test(NAME ${G_PREFIX}_tests LIBS ${unit_objects} ${support} ${G_LIBS} LABELS unit
                TEST_PREFIX ${G_PREFIX})
  endif()
  if(peer_objects)
    kestro_test(NAME ${G_PREFIX}_peer_tests LIBS ${peer_objects} ${support} ${G_LIBS} LABELS peer
                TEST_PREFIX ${G_PREFIX})
  endif()
  if(slow_objects)
    kestro_test(NAME ${G_PREFIX}_slow_tests LIBS ${slow_objects} ${support} ${G_LIBS} LABELS peer slow
                TEST_PREFIX ${G_PREFIX})
  endif()
endfunction()

# KESTRO_SOURCE_DIR / KESTRO_BINARY_DIR in test code, without an absolute path
# on the compile line (see testing/build_paths.h).
function(_kestro_test_paths target)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/testing/build_paths.h)
  target_compile_definitions(${target} PRIVATE
    "KESTRO_SOURCE_DIR=KestroTestSourceDir()" "KESTRO_BINARY_DIR=KestroTestBinaryDir()")
endfunction()

# The compile settings every test source gets, for an object library of them.
function(_kestro_test_object target)
  target_link_libraries(${target} PUBLIC ${ARGN} kestro_testing GTest::gtest GTest::gmock)
  _kestro_test_paths(${target})
  kestro_warnings(${target})
endfunction()

# kestro_test(NAME name [SOURCES ...] LIBS ... [LABELS unit|peer|slow ...]
#             [TEST_PREFIX p])
# One GoogleTest executable; every test case becomes a CTest test named
# "<p>.<Suite>.<Case>" (p defaults to name). Parameterised cases are named by
# index, not by printed value, so names are the same in every build. Tests
# find committed fixtures through KESTRO_SOURCE_DIR and link the shared test
# support (kestro_testing).
function(kestro_test)
  if(NOT KESTRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TEST_PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TEST_PREFIX)
    set(T_TEST_PREFIX ${T_NAME})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kestro_testing GTest::gtest GTest::gmock GTest::gtest_main)
  _kestro_test_paths(${T_NAME})
  kestro_warnings(${T_NAME})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${T_TEST_PREFIX}."
    NO_PRETTY_VALUES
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

# kestro_target_manifest(file): writes one line per target of the project,
# fields separated by tabs: name, type, source folder, binary folder, sources,
# link libraries, include folders (lists separated by ';'). The layering
# test (tests/layering) reads it, so a module's folder, dependencies and
# include roots are taken from its own CMakeLists.txt and a new module needs
# no hand-made entry anywhere.
function(kestro_target_manifest file)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(lines "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${children})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(source_dir ${target} SOURCE_DIR)
      get_target_property(binary_dir ${target} BINARY_DIR)
      foreach(property SOURCES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INCLUDE_DIRECTORIES
                       INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(value ${target} ${property})
        if(NOT value)
          set(value "")
        endif()
        string(REGEX REPLACE "[\t\n]" " " value "${value}")
        set(${property} "${value}")
      endforeach()
      set(sources "${SOURCES}")
      set(links "${LINK_LIBRARIES};${INTERFACE_LINK_LIBRARIES}")
      set(includes "${INCLUDE_DIRECTORIES};${INTERFACE_INCLUDE_DIRECTORIES}")
      string(APPEND lines "${target}\t${type}\t${source_dir}\t${binary_dir}\t${sources}\t${links}\t${includes}\n")
    endforeach()
  endwhile()
  file(WRITE ${file} "${lines}")
endfunction()
