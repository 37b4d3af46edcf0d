#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "core/base/scope.h"
#include "core/state/datadir.h"

namespace vd {

namespace {

std::string quoted(const std::string& s) { return "„" + s + "“"; }

std::string reasonOf(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "keine Berechtigung";
    case EROFS: return "das Dateisystem ist schreibgeschützt";
    case ENOSPC: return "kein Platz mehr";
    case ENOTDIR: return "ein Teil des Pfads ist eine Datei";
    default: return ::strerror(err);
  }
}

// What the user reads: what is wrong with the folder, that the core does
// without it, and what to do.
DataDir refused(const std::string& what, const std::string& todo) {
  DataDir out;
  out.problem = what + " – Velquin Drasso benutzt ihn nicht und speichert nichts. " + todo +
                ", dann starte Velquin Drasso neu.";
  return out;
}

// Creates the folder and its missing parents, each with mode 0700: the
// errno of the first failure, or 0 (also when it exists already).
int makeFolders(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    if (::mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

std::optional<std::string> linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The first entry of the folder that belongs to someone else, or none.
std::optional<std::string> foreignEntry(int dirFd, uid_t uid) {
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return std::nullopt;  // unreadable: the access check tells
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return std::nullopt;
  }
  ScopeExit closeDir([d] { ::closedir(d); });
  while (dirent* e = ::readdir(d)) {
    if (::strcmp(e->d_name, ".") == 0 || ::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != uid)
      return std::string(e->d_name);
  }
  return std::nullopt;
}

}  // namespace

DataDir openDataDir(const std::string& path) {
  const int made = makeFolders(path);
  const std::string named = "Der Datenordner " + quoted(path);
  const std::string noAccess =
      "Auf den Datenordner " + quoted(path) + " hat dein Benutzer keinen Zugriff";

  struct stat st;
  const bool isLink = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    const int err = made ? made : errno;
    if (isLink && err == ENOENT)
      return refused(
          named + " verweist auf " + quoted(linkTarget(path).value_or("")) + ", den es nicht gibt",
          "Leg den Ordner an oder entferne den Verweis");
    // Creating it failed, or a folder above it may not be entered.
    if (err == EACCES)
      return refused(noAccess, "Gib deinem Benutzer Zugriff auf ihn und die Ordner darüber");
    return refused(named + " lässt sich nicht anlegen (" + reasonOf(err) + ")", "Prüfe den Pfad");
  }
  const std::string real(resolved);
  ::free(resolved);
  // A link shows where it leads.
  const std::string subject = named + (isLink ? " (ein Verweis auf " + quoted(real) + ")" : "");

  // Opened once: what is checked is what gets tightened, even if the path
  // is changed meanwhile.
  int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOTDIR)
      return refused(subject + " ist eine Datei, kein Ordner", "Benenne die Datei um");
    if (err == EACCES)
      return refused(noAccess, "Gib deinem Benutzer Lese- und Schreibrecht darauf");
    return refused(subject + " lässt sich nicht öffnen (" + reasonOf(err) + ")",
                   "Prüfe den Ordner");
  }
  ScopeExit closeFd([&fd] {
    if (fd >= 0) ::close(fd);
  });
  if (::fstat(fd, &st) != 0)
    return refused(subject + " lässt sich nicht prüfen (" + reasonOf(errno) + ")",
                   "Prüfe den Ordner");
  const uid_t uid = ::geteuid();
  if (st.st_uid != uid)
    return refused(subject + " gehört einem anderen Benutzer",
                   "Gib ihn deinem Benutzer oder benenne ihn um");
  // Others may write it: from now on they may not. What they could have put
  // in until now is looked at below.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && ::fchmod(fd, 0700) != 0)
    return refused(subject + " ist für andere beschreibbar und lässt sich nicht schützen (" +
                       reasonOf(errno) + ")",
                   "Nimm anderen das Schreibrecht darauf");
  if (::faccessat(fd, ".", R_OK | X_OK, AT_EACCESS) != 0)
    return refused(noAccess, "Gib deinem Benutzer Lese- und Schreibrecht darauf");
  if (std::optional<std::string> name = foreignEntry(fd, uid))
    return refused(subject + " enthält " + quoted(*name) + " eines anderen Benutzers",
                   "Prüfe " + quoted(*name) + " und entferne es");

  DataDir out;
  const bool readOnly = ::faccessat(fd, ".", W_OK, AT_EACCESS) != 0;
  out.folder = Folder::adopt(fd, real);
  fd = -1;
  if (readOnly) {
    out.readOnly = true;
    out.problem = subject + " ist schreibgeschützt – Velquin Drasso liest ihn, speichert aber " +
                  "keine Änderung. Gib deinem Benutzer Schreibrecht darauf, dann starte Velquin " +
                  "Drasso neu.";
  }
  return out;
}

}  // namespace vd
