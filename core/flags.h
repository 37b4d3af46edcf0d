#pragma once

#include <string>
#include <vector>

namespace vd {

struct Flags {
  std::string dir;
  bool restore = false;
  bool selftest = false;
};

struct FlagParse {
  Flags flags;
  // -1: go on and run; otherwise end the process with this code.
  int exitCode = -1;
  // Text for standard error (the usage, with the reason first).
  std::string message;
};

// Parses the arguments after the program name. A flag takes one or two
// dashes; a value follows after a blank or "="; a switch stands alone or with
// "=true"/"=false". Parsing stops at the first argument that is no flag, or
// after "--".
FlagParse parseFlags(const std::vector<std::string>& args);
std::string usageText();

}  // namespace vd
