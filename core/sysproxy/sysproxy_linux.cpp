/*
 * Switches the desktop's proxy setting by running the gsettings tool and trusting only what a
 * fresh read shows. It also keeps the autostart entry that runs the restore at the next session,
 * and the data-folder lock. runTool spawns a program under one deadline that covers both its
 * output and its end. GSettingsStore's get, set and reset all go through runTool. gvariantQuote
 * and gvariantUnquote turn values into and out of the text that gsettings takes and prints.
 * restoreExecLine and restoreDesktopEntry build the entry's contents, and CoreLock holds an flock
 * on a file in the data folder until it is destroyed.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/base/files.h"
#include "core/base/scope.h"
#include "core/net/socket.h"
#include "core/sysproxy/sysproxy.h"
#include "core/sysproxy/sysproxy_linux.h"

// The desktop proxy setting is GSettings' org.gnome.system.proxy (keys mode
// and autoconfig-url), changed through the gsettings tool; the run-once
// restore entry is an XDG autostart entry.

namespace vd {

namespace {

constexpr char kGsettings[] = "/usr/bin/gsettings";
constexpr char kSchema[] = "org.gnome.system.proxy";
constexpr char kModeKey[] = "mode";
constexpr char kUrlKey[] = "autoconfig-url";
constexpr char kEntryName[] = "velquin-drasso-restore.desktop";
constexpr char kLockName[] = "core.lock";
// Output past this size is read and dropped, so the tool never stalls on a full pipe; since the
// check comes before each append, the kept text can end up to 4095 bytes past it.
constexpr size_t kMaxToolOutput = 64 * 1024;

const char kUnreachable[] =
    "die Proxy-Einstellung des Desktops ist nicht erreichbar (GSettings org.gnome.system.proxy)";
const char kNotTaken[] = "die Proxy-Einstellung des Desktops hat die Änderung nicht übernommen";

// Waits for the child to end until the deadline; then it is killed. Reaped
// either way; false when it had to be killed.
bool reapBy(pid_t pid, Deadline d, int& st) {
  // Readable once the child has ended; without it (an old kernel) the wait
  // looks again every few milliseconds.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Closes the pidfd on every return, including the kill path.
  ScopeExit closePfd([pfd] {
    if (pfd >= 0) ::close(pfd);
  });
  for (;;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours to wait for any more
    if (r < 0) continue;
    // Checked only after a WNOHANG look, so a zero or past deadline still reaps a child that has
    // already ended without killing it.
    if (Clock::now() >= d) break;
    if (pfd >= 0) {
      (void)waitFd(pfd, false, d);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(pid, SIGKILL);
  // A blocking wait after SIGKILL, repeated only on EINTR; SIGKILL cannot be caught, so the child
  // ends.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace

// Gives status -1 and empty output when the pipe or the spawn fails; otherwise out holds what was
// read before the deadline or the end of output.
ToolRun runTool(const char* path, const std::vector<std::string>& args, Clock::duration timeout) {
  ToolRun res;
  int pfd[2];
  // O_CLOEXEC keeps both ends out of the tool and out of any other program exec'd meanwhile; the
  // dup2 onto standard output gives the tool its own copy without the flag.
  if (pipe2(pfd, O_CLOEXEC) != 0) return res;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pfd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The core blocks and ignores some signals; the tool gets the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these three are set back to default handling
  // explicitly.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn rather than posix_spawnp: path is used as given, with no PATH search.
  int rc = posix_spawn(&pid, path, &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pfd[1]);
  if (rc != 0) {
    ::close(pfd[0]);
    return res;
  }

  // One deadline for the output and the end: a tool that shuts its output
  // and goes on holds up nobody either.
  Deadline d = after(timeout);
  bool killed = false;
  char buf[4096];
  for (;;) {
    // A timeout here kills the tool; the loop also ends on end of output or on a read error.
    if (waitFd(pfd[0], false, d) == WaitResult::kTimeout) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ssize_t n = ::read(pfd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (res.out.size() < kMaxToolOutput) res.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pfd[0]);
  int st = 0;
  // After a kill the deadline is now, so reapBy looks once and then kills and waits; otherwise a
  // tool that closed its output has until the same deadline to end.
  if (!reapBy(pid, killed ? Clock::now() : d, st)) killed = true;
  // A kill or a death by signal leaves status at -1; only a normal exit sets it.
  if (!killed && WIFEXITED(st)) res.status = WEXITSTATUS(st);
  return res;
}

namespace {

// Encodes one code point as one to four UTF-8 bytes; for example 0xe4 gives c3 a4 and 0x1f600
// gives f0 9f 98 80. The only shown caller keeps cp at or below 0x10ffff.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The entry's path is configHome/autostart/<entry name>, or empty when there is no configuration
// folder.
std::string entryPath() {
  std::string base = configHome();
  if (base.empty()) return std::string();
  return joinPath(joinPath(base, "autostart"), kEntryName);
}

// The entry may run later from another working directory, so a relative dir is joined onto the
// current one; if getcwd fails the path is returned unchanged.
std::string absolutePath(const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return p;
  return joinPath(buf, p);
}

// Holds no state: every operation runs gsettings afresh.
class GSettingsStore : public SysProxyStore {
 public:
  // Reachable means the mode key can be read and parsed as a string.
  Error open() override { return get(kModeKey) ? Error() : errOther(kUnreachable); }

  SavedProxy current() override {
    SavedProxy s;
    std::optional<std::string> url = get(kUrlKey);
    // An empty address counts as no address, so HadAuto is false for it.
    s.HadAuto = url && !url->empty();
    if (s.HadAuto) s.Auto = *url;
    // Mode is empty when the key cannot be read; putBack then resets it to its default.
    s.Mode = get(kModeKey).value_or("");
    return s;
  }

  Error setAuto(const std::string& url, const SavedProxy&) override {
    // The address is written and read back before the mode, so the mode turns to auto only once
    // the new address is in place; a failed address write leaves the mode untouched.
    if (Error e = set(kUrlKey, url)) return e;
    return set(kModeKey, "auto");
  }

  Error putBack(const SavedProxy& s) override {
    // Both are tried; the first failure is reported.
    std::optional<std::string> url = previousAuto(s);
    // An empty saved mode resets the key and expects none; with no previous address, the address
    // key is reset and expected to read as an empty string.
    Error m = s.Mode.empty() ? reset(kModeKey, "none") : set(kModeKey, s.Mode);
    Error u = url ? set(kUrlKey, *url) : reset(kUrlKey, "");
    return m ? m : u;
  }

  std::string check() override {
    // Returns err when the mode cannot be read and empty when the mode is not auto; otherwise it
    // returns the address, or err if that read fails.
    std::optional<std::string> mode = get(kModeKey);
    if (!mode) return "err";
    if (*mode != "auto") return std::string();
    return get(kUrlKey).value_or("err");
  }

  Error setRestoreEntry(const std::string& exe, const std::string& dir) override {
    std::string path = entryPath();
    if (path.empty()) return errOther("kein Ordner für den Autostart-Eintrag");
    // A path with a control character cannot go into the Exec line, so no entry is made.
    std::optional<std::string> line = restoreExecLine(exe, absolutePath(dir));
    if (!line) return errOther("Pfad mit Steuerzeichen");
    std::string folder = joinPath(configHome(), "autostart");
    // The folder is created only when missing, with owner-only permissions, before the atomic
    // write into it.
    if (!pathExists(folder)) {
      if (Error e = makeDirs(folder, 0700)) return e;
    }
    return writeFileAtomic(path, restoreDesktopEntry(*line));
  }

  Error delRestoreEntry() override {
    std::string path = entryPath();
    // With no configuration folder there is no entry to delete, and that counts as success.
    if (path.empty()) return Error();
    return removeFile(path);
  }

 private:
  // Every read is a fresh run, so it shows what the backend really holds.
  std::optional<std::string> get(const char* key) {
    ToolRun r = runTool(kGsettings, {"get", kSchema, key});
    // A failed run and output that is not a quoted string both give none.
    if (r.status != 0) return std::nullopt;
    return gvariantUnquote(r.out);
  }

  // A write counts only when a fresh read gives the new value: without a
  // session bus a write can end well and change nothing.
  Error set(const char* key, const std::string& value) {
    ToolRun r = runTool(kGsettings, {"set", kSchema, key, gvariantQuote(value)});
    // A failed set is reported as unreachable only when the mode cannot be read either; otherwise
    // the read-back below decides.
    if (r.status != 0 && !get(kModeKey)) return errOther(kUnreachable);
    std::optional<std::string> now = get(key);
    // Example: without a session bus, gsettings can exit 0 while a read still shows the old value,
    // which gives kNotTaken.
    if (!now || *now != value) return errOther(kNotTaken);
    return Error();
  }

  // Back to the default, which must read as the plain value; a changed
  // default is overwritten with that value.
  Error reset(const char* key, const std::string& plain) {
    // The reset's own result is ignored; only the read-back counts. For example, resetting mode
    // where the default reads manual falls through to setting none.
    runTool(kGsettings, {"reset", kSchema, key});
    std::optional<std::string> now = get(key);
    if (now && *now == plain) return Error();
    return set(key, plain);
  }
};

}  // namespace

std::string configHome() {
  std::string x = getEnv("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return x;
  std::string home = getEnv("HOME");
  if (home.empty()) return std::string();
  return joinPath(home, ".config");
}

std::string gvariantQuote(std::string_view s) {
  std::string out = "'";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> gvariantUnquote(std::string_view t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  if (t.size() < 2) return std::nullopt;
  char q = t.front();
  // gsettings prints double quotes when the string holds a single quote, as in "it's"; either
  // quote is accepted, but both ends must match.
  if ((q != '\'' && q != '"') || t.back() != q) return std::nullopt;
  t = t.substr(1, t.size() - 2);
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (c == q) return std::nullopt;  // an unescaped quote ends the string early
    if (c != '\\') {
      out += c;
      continue;
    }
    // A lone backslash at the end is rejected.
    if (++i >= t.size()) return std::nullopt;
    char e = t[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'u':
      case 'U': {
        size_t len = e == 'u' ? 4 : 8;
        if (i + len >= t.size()) return std::nullopt;
        uint32_t cp = 0;
        for (size_t k = 1; k <= len; k++) {
          char h = t[i + k];
          int v = (h >= '0' && h <= '9')                     ? h - '0'
                  : ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') ? (h | 0x20) - 'a' + 10
                                                             : -1;
          if (v < 0) return std::nullopt;
          cp = cp * 16 + static_cast<uint32_t>(v);
        }
        // Values above the last Unicode code point are rejected before encoding.
        if (cp > 0x10ffff) return std::nullopt;
        appendUtf8(out, cp);
        i += len;
        break;
      }
      default: out += e;
    }
  }
  return out;
}

// Each path is wrapped in double quotes by arg, which fails on any control character, so a newline
// can never split the entry.
std::optional<std::string> restoreExecLine(const std::string& exe, const std::string& dir) {
  // Inside double quotes, ", `, $ and \ take a backslash; % is doubled as a
  // field code escape. The string escape of the key file then doubles every
  // backslash.
  auto arg = [](const std::string& s, std::string& out) {
    out += '"';
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7f) return false;
      if (c == '"' || c == '`' || c == '$') {
        // Example: $HOME in a path ends up as \\$HOME in the file, one backslash for the Exec
        // quoting that the key file's string escape then doubles.
        out += "\\\\";
        out += static_cast<char>(c);
      } else if (c == '\\') {
        // A single backslash becomes four: two for the Exec quoting, each doubled again by the
        // string escape.
        out += "\\\\\\\\";
      } else if (c == '%') {
        // Doubling keeps a literal % from being read as a field code such as %f.
        out += "%%";
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
    return true;
  };
  std::string line;
  if (!arg(exe, line)) return std::nullopt;
  line += " --restore --dir ";
  if (!arg(dir, line)) return std::nullopt;
  return line;
}

std::string restoreDesktopEntry(const std::string& execLine) {
  return "[Desktop Entry]\nType=Application\nName=Velquin Drasso\nExec=" + execLine +
         "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

SysProxyStore& gnomeProxyStore() {
  // One instance, built on the first call and shared by every caller.
  static GSettingsStore store;
  return store;
}

// Returns a lock holding no file (fd -1) when there is no data folder, when the file cannot be
// opened, or when flock fails for a reason other than the lock being held. Only a lock held
// elsewhere until the wait runs out gives nullptr.
std::unique_ptr<CoreLock> CoreLock::take(const Folder& dataDir, Clock::duration wait) {
  if (!dataDir) return std::unique_ptr<CoreLock>(new CoreLock(-1));
  int fd = dataDir.open(kLockName, O_RDWR | O_CREAT);
  if (fd < 0) return std::unique_ptr<CoreLock>(new CoreLock(-1));
  Deadline d = after(wait);
  for (;;) {
    // An flock belongs to the open file description, so even a second open in this process
    // conflicts; a zero wait gives up after the first refusal.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<CoreLock>(new CoreLock(fd));
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return std::unique_ptr<CoreLock>(new CoreLock(-1));
    }
    if (Clock::now() >= d) {
      ::close(fd);
      return nullptr;
    }
    // Polls every 50 ms, so the last sleep can carry the wait up to 50 ms past the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

CoreLock::~CoreLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vd
