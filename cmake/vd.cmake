include(GoogleTest)

# The tree's root, which every include path names from: also when a project of
# its own is built from a part of it (the server's release files).
get_filename_component(VD_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# vd_library(<name> DEPS <libs...>)
# One static library per folder from its *.cpp files. Unit tests (*_test.cpp)
# go into one test program per folder; fuzz targets (*_fuzz.cpp) and the
# folder's main.cpp are left out. Files for another platform are skipped.
# With VD_NO_TESTS set no test program is made.
function(vd_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_windows|/main)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${VD_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(tests AND NOT VD_NO_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    # Limits only a hang reaches, also under a sanitizer on a loaded machine.
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# With VD_FUZZ the target fuzz builds every fuzz target; fuzz_targets.txt in
# the build folder lists each with its seed folder (make fuzz runs them).
if(VD_FUZZ)
  set(VD_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
  file(WRITE ${VD_FUZZ_LIST} "")
  add_custom_target(fuzz)
endif()

# vd_fuzz_target(<name> SOURCES <files...> LIBS <libs...> SEEDS <folder>)
# A fuzz target: SOURCES hold its LLVMFuzzerTestOneInput, which aborts on a
# fault. In the ordinary builds it is a program of our replay main
# (support/fuzz_replay.cpp) and a test of the same name that runs it on every
# file of SEEDS (a folder beside the target, in the tree), so the seeds are
# replayed under every sanitizer pass too. With VD_FUZZ (make fuzz, clang) it
# is the libFuzzer program instead, and SEEDS its starting corpus. Neither in
# a build without tests.
function(vd_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_SEEDS)
    message(FATAL_ERROR "vd_fuzz_target(${name}): SOURCES and SEEDS are needed")
  endif()
  get_filename_component(seeds ${ARG_SEEDS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(VD_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz ${name})
    file(APPEND ${VD_FUZZ_LIST} "${name} ${seeds}\n")
  elseif(NOT VD_NO_TESTS)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} vd_fuzz_replay)
    add_test(NAME ${name} COMMAND ${name} ${seeds})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
