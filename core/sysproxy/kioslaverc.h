#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vd {

// Edits of one key in a KDE configuration file (kioslaverc) that leave every
// other byte alone: other groups and keys, comments, blank lines, spacing and
// line ends stay as they are.

inline constexpr char kKdeProxyGroup[] = "Proxy Settings";
inline constexpr char kKdeTypeKey[] = "ProxyType";
inline constexpr char kKdeScriptKey[] = "Proxy Config Script";

// The raw text after "=" of the entry in effect for key in group (the last
// one; a group may come in several sections); none when there is none.
// Entries with a language ("key[de]") are other keys; flags ("key[$e]") are
// not.
std::optional<std::string> kdeEntry(std::string_view text, std::string_view group,
                                    std::string_view key);
// Whether the file has a section of group.
bool kdeHasGroup(std::string_view text, std::string_view group);

// The text with the entry in effect set to value (the text after "=" is
// replaced), or, when there is none, a new "key=value" line at the end of the
// group's last section, or a new section at the end of the file. Value none
// removes the entry in effect.
std::string kdeSetEntry(std::string_view text, std::string_view group, std::string_view key,
                        const std::optional<std::string>& value);
// The text without the group's sections that hold nothing but their header
// (the ones a set made and a removal emptied again). A removed section at the
// very end also takes the line end a set put before it when eol is false.
std::string kdeDropEmptyGroup(std::string_view text, std::string_view group, bool eol);

}  // namespace vd
