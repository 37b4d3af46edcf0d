/*
 * Answers the server's questions to the system through POSIX and Linux calls: a file's mode from
 * stat, whether an address is the machine's own by asking routing through an unsent datagram
 * socket, and the switch away from root. dropRoot gets its target user from unprivilegedUser. It
 * then sheds supplementary groups, then the group, then the user, in that order, because once the
 * user id is no longer root the group calls would be refused.
 */
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "server/host.h"

namespace vd::server {

namespace {

// The user to run as, from the first of the names the system knows.
bool unprivilegedUser(uid_t& uid, gid_t& gid, std::string& name) {
  // Each name gets a fresh buffer, and a user whose uid is 0 is passed over, so root is never
  // chosen.
  for (const char* n : {"velquin-drasso", "nobody"}) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(n, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_uid != 0) {
      uid = found->pw_uid;
      gid = found->pw_gid;
      name = n;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<unsigned> filePermissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // 07777 keeps the setuid, setgid and sticky bits along with the nine permission bits, so a mode
  // of 0100600 becomes 0600.
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool isOwnAddress(const IpAddr& ip) {
  // A connected datagram socket gets the source address the system would
  // use; for an address of its own that is the address itself.
  sockaddr_storage to{};
  socklen_t len = 0;
  auto v4 = ip.to4();
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(9);
    std::memcpy(&a->sin_addr, v4->data(), 4);
    len = sizeof *a;
  } else if (ip.family == 6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(9);
    std::memcpy(&a->sin6_addr, ip.b.data(), 16);
    len = sizeof *a;
  } else {
    return false;
  }
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool own = false;
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  // If connect or getsockname fails, as when there is no route to ip, the answer is false.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &flen) == 0) {
    if (v4) {
      own = std::memcmp(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr, v4->data(), 4) == 0;
    } else {
      own = std::memcmp(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, ip.b.data(), 16) == 0;
    }
  }
  ::close(fd);
  return own;
}

Error dropRoot() {
  // This is set first and for non-root callers too, so a process that never had root still cannot
  // gain privileges through exec.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errFromErrno(errno, "no new privileges");
  if (geteuid() != 0 && getuid() != 0) return Error();
  uid_t uid;
  gid_t gid;
  std::string name;
  if (!unprivilegedUser(uid, gid, name))
    return errOther("no user to run as (velquin-drasso, nobody)");
  if (setgroups(0, nullptr) != 0) return errFromErrno(errno, "setgroups");
  if (setresgid(gid, gid, gid) != 0) return errFromErrno(errno, "setgid " + name);
  if (setresuid(uid, uid, uid) != 0) return errFromErrno(errno, "setuid " + name);
  // Root cannot come back.
  if (setuid(0) == 0 || geteuid() == 0) return errOther("root could not be given up");
  return Error();
}

}  // namespace vd::server
