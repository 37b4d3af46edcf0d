#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"

namespace vd {

// Pieces of the Linux proxy switch: the desktop's GSettings values and the
// XDG autostart entry that stands in for a run-once entry.

class SysProxyStore;

// GNOME's setting (GSettings org.gnome.system.proxy), with the restore entry.
SysProxyStore& gnomeProxyStore();
// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config); empty
// without either.
std::string configHome();

struct ToolRun {
  int status = -1;  // exit code; -1 when it did not run or end normally
  std::string out;
};
// Runs a program from an argument vector (no shell) with our environment,
// standard input and error on /dev/null, and collects its standard output.
// A tool still running at the time-out is killed.
ToolRun runTool(const char* path, const std::vector<std::string>& args,
                Clock::duration timeout = std::chrono::seconds(10));

// A string as GVariant text ('...' with escapes), as gsettings takes it.
std::string gvariantQuote(std::string_view s);
// The string in a GVariant text as gsettings prints it; none when the text is
// no string.
std::optional<std::string> gvariantUnquote(std::string_view text);

// The Exec value that runs `exe --restore --dir dir`, quoted by the Desktop
// Entry rules; none when a path holds a control character.
std::optional<std::string> restoreExecLine(const std::string& exe, const std::string& dir);
// The whole autostart entry for that line.
std::string restoreDesktopEntry(const std::string& execLine);

}  // namespace vd
