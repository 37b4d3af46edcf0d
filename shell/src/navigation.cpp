/*
 * Sorts main-window navigations into ones the web view loads and ones handed to the browser,
 * checking the scheme first, then the host, then http and https.
 */
#include "shell/src/navigation.h"

#include "shell/src/app_info.h"

namespace vd::shell {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Navigation filter_navigation(const std::string& scheme, const std::optional<std::string>& host) {
  if (scheme == "blob" || scheme == "data" || scheme == "asset" || scheme == "about" ||
      scheme == kPageScheme) {
    return Navigation::kAllow;
  }
  // The host must end in ".localhost", so "notlocalhost" and "localhost.example.org" do not match.
  if (host && (*host == "localhost" || ends_with(*host, ".localhost"))) return Navigation::kAllow;
  if (scheme == "http" || scheme == "https") return Navigation::kBrowser;
  // Any other scheme, such as mailto, file or ftp, stays in the web view.
  return Navigation::kAllow;
}

}  // namespace vd::shell
