# cmake -DOUT=<file> -DSITE=<https://...> -DBUILD=<build> -DAMD64=<file> [-DARM64=<file>] -P server_downloads.cmake
#
# Writes the rows of the core's download table: per architecture the address
# on the download site and the SHA-256 of the release file. An architecture
# without a file gets a row without an address.
set(rows "// Made by cmake/server_downloads.cmake from the release files.\n")
foreach(arch amd64 arm64)
  string(TOUPPER ${arch} var)
  set(file "${${var}}")
  if(file AND EXISTS "${file}")
    file(SHA256 "${file}" digest)
    set(url "${SITE}/velquin-drasso-server/velquin-drasso-server-linux-${arch}-${BUILD}")
    string(APPEND rows "{\"${arch}\", \"${url}\", \"${digest}\"},\n")
  else()
    string(APPEND rows "{\"${arch}\", \"\", \"\"},\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "${rows}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
