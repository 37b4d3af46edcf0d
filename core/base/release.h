#pragma once

// The release: the core's version, and the build of the remote server
// program that this core installs (a rented server of another build is shown
// as outdated). Both in one place, so that a bump cannot miss a copy. Macros,
// so that addresses and the user agent can be put together at compile time.
#define VD_CORE_VERSION "1.0.0"
#define VD_SERVER_BUILD VD_CORE_VERSION "-2"
// The system this build runs on, as the program names it to the user, to its
// server (the hello's label) and to the cloud API (the user agent).
#define VD_PLATFORM "Linux"
// The maker's web site: the one the desktop program's tray opens.
#define VD_MAKER_SITE "https://orlemar.de/"

namespace vd {

inline constexpr char kCoreVersion[] = VD_CORE_VERSION;
inline constexpr char kServerBuild[] = VD_SERVER_BUILD;
inline constexpr char kPlatform[] = VD_PLATFORM;

}  // namespace vd
