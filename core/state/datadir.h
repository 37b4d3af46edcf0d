#pragma once

#include <string>

#include "core/base/files.h"

namespace vd {

// The data directory as the core found it at start.
struct DataDir {
  // Where the core keeps its files: the folder that was checked, opened
  // once (its path with links resolved). None when the folder cannot be
  // used, and then no file of the core is read or written.
  Folder folder;
  // For the user, in German, naming the folder and what to do about it;
  // empty when all is well.
  std::string problem;
  // The folder is used, but nothing can be saved in it: problem is a
  // warning, not the reason the folder is not used.
  bool readOnly = false;
};

// Makes the data directory ready. A missing one is created (mode 0700, with
// its parents); a symbolic link to a folder of this user is followed; a
// folder of this user that others may write is made 0700. A folder that
// someone else controls is never used: one of another user, or with an entry
// of another user in it (put there while others could write it). Neither is
// one that is no folder, or one this user cannot enter. Nothing inside the
// folder is changed. Every file is then opened through the handle of the
// folder that was checked, whatever is done to its path later.
DataDir openDataDir(const std::string& path);

}  // namespace vd
