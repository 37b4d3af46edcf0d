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
