#pragma once

// The product's fixed facts, as the program presents itself.
namespace vd::shell {

inline constexpr char kProductName[] = "Velquin Drasso";
inline constexpr char kAppId[] = "de.orlemar.velquindrasso";
// The package name, also the tray item's id and the icon's name.
inline constexpr char kPackageName[] = "velquin-drasso";
inline constexpr char kMaker[] = "ORLEMAR";
// The core names the same site in its user agent.
inline constexpr char kWebsite[] = "https://orlemar.de/";
inline constexpr char kWebsiteHost[] = "orlemar.de";
// The app's own page.
inline constexpr char kPageScheme[] = "vdapp";
inline constexpr char kPageUrl[] = "vdapp://localhost/index.html";

}  // namespace vd::shell
