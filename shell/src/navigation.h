#pragma once

#include <optional>
#include <string>

namespace vd::shell {

enum class Navigation {
  kAllow,    // the web view loads it
  kBrowser,  // refused; the address goes to the user's browser instead
};

// Where a navigation of the main window goes, from the parsed address: its
// scheme (lower case) and its host, when it has one.
Navigation filter_navigation(const std::string& scheme, const std::optional<std::string>& host);

}  // namespace vd::shell
