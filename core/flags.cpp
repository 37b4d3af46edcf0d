/*
 * Parses the command line into Flags, or into an exit code with a message that always ends in the
 * usage text. Help, an unknown flag or a bad value stops parsing at once.
 */
#include "core/flags.h"

namespace vd {

namespace {

// Only these exact spellings count; "yes" or "on" fail.
bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

// Exit code 2 marks a usage error, as against 0 for help.
FlagParse failWith(const std::string& why) {
  FlagParse r;
  r.exitCode = 2;
  r.message = why + "\n" + usageText();
  return r;
}

}  // namespace

std::string usageText() {
  return "Usage of velquin-drasso-core:\n"
         "  -dir string\n"
         "    \tDatenordner\n"
         "  -restore\n"
         "    \tnur Netzwerk-Einstellungen zurücksetzen\n"
         "  -selftest\n"
         "    \tSystemteile prüfen\n";
}

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first argument that is no flag
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string body = a.substr(dashes);
    // Catches a third dash or an empty name: "---dir" leaves "-dir", and "-=x" leaves "=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return failWith("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    // Splits at the first "=", so "--dir=/a=b" gives the value "/a=b".
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // Help wins over any later argument because it returns before they are read.
    if (name == "h" || name == "help") {
      r.exitCode = 0;
      r.message = usageText();
      return r;
    }
    if (name == "dir") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return failWith("flag needs an argument: -dir");
        // Takes the next argument whatever it looks like; a repeated -dir overwrites the earlier
        // value.
        value = args[++i];
      }
      r.flags.dir = value;
    } else if (name == "restore" || name == "selftest") {
      bool on = true;
      if (hasValue && !parseBool(value, on))
        return failWith("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      (name == "restore" ? r.flags.restore : r.flags.selftest) = on;
    } else {
      return failWith("flag provided but not defined: -" + name);
    }
  }
  return r;
}

}  // namespace vd
