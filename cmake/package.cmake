# The Debian package of the two programs (make package): what
# cmake --install puts into a prefix, under /usr. Its dependencies are the
# packages of the shared libraries the programs link against, as
# dpkg-shlibdeps finds them, and the programs the core runs.

# The product's facts, from where the programs have them.
file(READ ${PROJECT_SOURCE_DIR}/shell/src/app_info.h vd_app_info)
foreach(name Maker Website)
  if(NOT vd_app_info MATCHES "k${name}\\[\\] = \"([^\"]+)\"")
    message(FATAL_ERROR "shell/src/app_info.h: no k${name}")
  endif()
  string(TOUPPER ${name} upper)
  set(VD_${upper} ${CMAKE_MATCH_1})
endforeach()
set(VD_VERSION ${vd_core_version})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velquin-drasso)
set(CPACK_PACKAGE_VERSION ${VD_VERSION})
set(CPACK_PACKAGE_VENDOR ${VD_MAKER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velquin Drasso – ${VD_MAKER}")
set(CPACK_PACKAGE_DESCRIPTION
    "Bündelt alle Leitungen des PCs (LAN, WLAN, ein angeschlossenes Handy) über den eigenen\n"
    "Server in der Cloud zu einer schnellen, stabilen Verbindung.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VD_MAKER} <${VD_WEBSITE}>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VD_WEBSITE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The core switches the desktop's proxy setting with gsettings.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libglib2.0-bin, gsettings-desktop-schemas")
include(CPack)
