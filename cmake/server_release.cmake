# The remote server program's release files, and the core's table of where a
# rented machine downloads them and what proves them genuine.
#
#   <build>/release/velquin-drasso-server-linux-amd64-<build of the server>
#   <build>/release/velquin-drasso-server-linux-arm64-<build of the server>
#
# Each is a build of server/release/ of its own (release settings, never a
# sanitizer), the arm64 one with Debian's cross toolchain. The table is made
# from the files themselves, so the core names exactly the files built with it.
include(ExternalProject)

set(VD_DOWNLOAD_SITE "https://download.orlemar.de" CACHE STRING
    "where the release files are published: an https:// address, without the /velquin-drasso-server path")
option(VD_SERVER_ARM64 "build the arm64 release file (needs the cross toolchain)" ON)
set(VD_RELEASE_JOBS 4 CACHE STRING "parallel jobs of each release file's build")

if(NOT VD_DOWNLOAD_SITE MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/-]*)?$")
  message(FATAL_ERROR "VD_DOWNLOAD_SITE must be an https:// address (got \"${VD_DOWNLOAD_SITE}\")")
endif()
string(REGEX REPLACE "/+$" "" vd_site "${VD_DOWNLOAD_SITE}")

# The build of the server program, as core/base/release.h gives it.
file(READ ${PROJECT_SOURCE_DIR}/core/base/release.h vd_release_h)
if(NOT vd_release_h MATCHES "#define VD_CORE_VERSION \"([^\"]+)\"")
  message(FATAL_ERROR "core/base/release.h: no VD_CORE_VERSION")
endif()
set(vd_core_version ${CMAKE_MATCH_1})
if(NOT vd_release_h MATCHES "#define VD_SERVER_BUILD VD_CORE_VERSION \"([^\"]*)\"")
  message(FATAL_ERROR "core/base/release.h: VD_SERVER_BUILD is not VD_CORE_VERSION \"<suffix>\"")
endif()
set(VD_SERVER_BUILD ${vd_core_version}${CMAKE_MATCH_1})

set(VD_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
file(MAKE_DIRECTORY ${VD_RELEASE_DIR})

set(vd_launchers)
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER)
    list(APPEND vd_launchers -DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

# vd_server_release(<arch> [TOOLCHAIN <file>]): the release file of one
# architecture; its path in VD_RELEASE_FILE_<arch>.
function(vd_server_release arch)
  cmake_parse_arguments(ARG "" "TOOLCHAIN" "" ${ARGN})
  set(file ${VD_RELEASE_DIR}/velquin-drasso-server-linux-${arch}-${VD_SERVER_BUILD})
  set(args -DCMAKE_BUILD_TYPE=Release -DVD_RELEASE_FILE=${file} ${vd_launchers})
  if(ARG_TOOLCHAIN)
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${ARG_TOOLCHAIN})
  else()
    list(APPEND args -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
  endif()
  ExternalProject_Add(server-release-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/server/release
    BINARY_DIR ${CMAKE_BINARY_DIR}/server-${arch}
    PREFIX ${CMAKE_BINARY_DIR}/server-${arch}/ep
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS ${args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${VD_RELEASE_JOBS}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${file}
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD OFF)
  set(VD_RELEASE_FILE_${arch} ${file} PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  message(FATAL_ERROR "the release files are built on an amd64 machine (this is ${CMAKE_SYSTEM_PROCESSOR})")
endif()
vd_server_release(amd64)
set(vd_release_targets server-release-amd64)
set(vd_release_files ${VD_RELEASE_FILE_amd64})

set(VD_RELEASE_FILE_arm64 "")
if(VD_SERVER_ARM64)
  find_program(VD_AARCH64_CXX aarch64-linux-gnu-g++)
  if(VD_AARCH64_CXX AND EXISTS /usr/lib/aarch64-linux-gnu/libssl.so
     AND EXISTS /usr/include/aarch64-linux-gnu/openssl/opensslconf.h)
    vd_server_release(arm64 TOOLCHAIN ${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake)
    list(APPEND vd_release_targets server-release-arm64)
    list(APPEND vd_release_files ${VD_RELEASE_FILE_arm64})
  else()
    message(WARNING "no arm64 release file: the cross toolchain or the arm64 OpenSSL is missing "
                    "(tools/install-deps installs them); the core offers no arm64 servers")
  endif()
endif()

add_custom_target(server-release DEPENDS ${vd_release_targets})

# The core's download table (core/cloud/cloudinit.cpp includes it).
set(VD_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(VD_DOWNLOADS_INC ${VD_GENERATED_DIR}/server_downloads.inc)
add_custom_command(
  OUTPUT ${VD_DOWNLOADS_INC}
  COMMAND ${CMAKE_COMMAND} -DOUT=${VD_DOWNLOADS_INC} -DSITE=${vd_site} -DBUILD=${VD_SERVER_BUILD}
          -DAMD64=${VD_RELEASE_FILE_amd64} -DARM64=${VD_RELEASE_FILE_arm64}
          -P ${PROJECT_SOURCE_DIR}/cmake/server_downloads.cmake
  DEPENDS ${vd_release_files} ${vd_release_targets} ${PROJECT_SOURCE_DIR}/cmake/server_downloads.cmake
  COMMENT "the core's download table from the release files")
add_custom_target(server-downloads DEPENDS ${VD_DOWNLOADS_INC})
