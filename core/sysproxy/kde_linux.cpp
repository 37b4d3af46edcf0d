#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>

#include "core/base/files.h"
#include "core/sysproxy/kioslaverc.h"
#include "core/sysproxy/sysproxy.h"
#include "core/sysproxy/sysproxy_linux.h"

// KDE Plasma's proxy setting: ~/.config/kioslaverc, group [Proxy Settings],
// ProxyType 2 (by script) with the script's address in Proxy Config Script.
// KDE programs re-read it when KIO's scheduler signal says so. The desktop's
// store switches GNOME's setting and KDE's, each one that is there.

namespace vd {

namespace {

constexpr char kFileName[] = "kioslaverc";
constexpr size_t kMaxFile = 1 << 20;
constexpr char kByScript[] = "2";

const char kKdeNotTaken[] =
    "die Proxy-Einstellung von KDE (kioslaverc) hat die Änderung nicht übernommen";

std::string kdeFile() {
  std::string base = configHome();
  return base.empty() ? std::string() : joinPath(base, kFileName);
}

// A Plasma session of this user: what Plasma's start sets for the programs
// of the session.
bool plasmaSession() {
  if (getEnv("KDE_FULL_SESSION") == "true") return true;
  std::string desktops = getEnv("XDG_CURRENT_DESKTOP");
  size_t from = 0;
  while (from <= desktops.size()) {
    size_t to = desktops.find(':', from);
    if (to == std::string::npos) to = desktops.size();
    if (desktops.compare(from, to - from, "KDE") == 0) return true;
    from = to + 1;
  }
  return false;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Tells KDE programs over the session bus to read kioslaverc again; without
// a bus there is nobody to tell.
void tellKio() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return;
  // A connection of our own: the shared one ends the process when the bus
  // goes away.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!c) return;
  g_dbus_connection_emit_signal(c, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

// The kioslaverc file, read and written whole.
class KdeSetting {
 public:
  // Its state now; none when KDE's setting is not there for this user (no
  // file and no Plasma session) or the file cannot be used (a link, not a
  // file, unreadable).
  std::optional<SavedKde> current() {
    FileRead r = readDataFile(kdeFile(), kMaxFile);
    if (r.state == FileState::kDamaged) return std::nullopt;
    if (r.state == FileState::kMissing && !plasmaSession()) return std::nullopt;
    SavedKde k;
    k.File = r.state == FileState::kOk;
    k.Group = kdeHasGroup(r.data, kKdeProxyGroup);
    k.Eol = r.data.empty() || r.data.back() == '\n';
    k.Type = kdeEntry(r.data, kKdeProxyGroup, kKdeTypeKey);
    k.Script = kdeEntry(r.data, kKdeProxyGroup, kKdeScriptKey);
    return k;
  }

  Error set(const std::string& url) {
    return edit(
        [&](std::string text) {
          text = kdeSetEntry(text, kKdeProxyGroup, kKdeTypeKey, kByScript);
          return kdeSetEntry(text, kKdeProxyGroup, kKdeScriptKey, url);
        },
        false,
        [&](const std::string& text) {
          return kdeEntry(text, kKdeProxyGroup, kKdeTypeKey) == kByScript &&
                 kdeEntry(text, kKdeProxyGroup, kKdeScriptKey) == url;
        });
  }

  Error putBack(const SavedKde& k) {
    return edit(
        [&](std::string text) {
          text = kdeSetEntry(text, kKdeProxyGroup, kKdeTypeKey, k.Type);
          text = kdeSetEntry(text, kKdeProxyGroup, kKdeScriptKey, k.Script);
          return k.Group ? text : kdeDropEmptyGroup(text, kKdeProxyGroup, k.Eol);
        },
        !k.File,
        [&](const std::string& text) {
          return kdeEntry(text, kKdeProxyGroup, kKdeTypeKey) == k.Type &&
                 kdeEntry(text, kKdeProxyGroup, kKdeScriptKey) == k.Script;
        });
  }

  // Without a record of before (a damaged marker): our own address, when it
  // is still in effect, goes with its type.
  Error dropOurs() {
    std::optional<std::string> script =
        kdeEntry(readFile(kdeFile(), kMaxFile).value_or(""), kKdeProxyGroup, kKdeScriptKey);
    if (!script || !isLocalPacUrl(trimmed(*script))) return Error();
    SavedKde none;
    none.File = true;
    none.Group = true;
    return putBack(none);
  }

  // The script address while the type is "by script", else empty; "err"
  // when the file cannot be read; none when KDE's setting is not there.
  std::optional<std::string> check() {
    FileRead r = readDataFile(kdeFile(), kMaxFile);
    if (r.state == FileState::kDamaged) return std::string("err");
    if (r.state == FileState::kMissing) {
      if (!plasmaSession()) return std::nullopt;
      return std::string();
    }
    if (trimmed(kdeEntry(r.data, kKdeProxyGroup, kKdeTypeKey).value_or("")) != kByScript)
      return std::string();
    return trimmed(kdeEntry(r.data, kKdeProxyGroup, kKdeScriptKey).value_or(""));
  }

 private:
  // Applies change to the file's text and writes it through a temporary file
  // and a rename, keeping the file's mode. A file that holds nothing after
  // the change goes when removeEmpty is set. The change counts once a new
  // read shows it.
  template <typename Change, typename Took>
  Error edit(Change change, bool removeEmpty, Took took) {
    const std::string path = kdeFile();
    if (path.empty()) return errOther("kein Ordner für kioslaverc");
    FileRead r = readDataFile(path, kMaxFile);
    if (r.state == FileState::kDamaged) return r.why;
    unsigned mode = 0600;
    struct stat st;
    if (r.state == FileState::kOk && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string text = change(r.data);
    if (text == r.data && r.state == FileState::kOk) return Error();
    if (removeEmpty && trimmed(text).find_first_not_of("\r\n") == std::string::npos) {
      if (r.state == FileState::kMissing) return Error();
      return removeFile(path);
    }
    if (r.state == FileState::kMissing) {
      if (Error e = makeDirs(configHome(), 0700)) return e;
    }
    if (Error e = writeFileAtomic(path, text, path + ".velquin-drasso.tmp", mode)) return e;
    if (!took(readFile(path, kMaxFile).value_or(""))) return errOther(kKdeNotTaken);
    return Error();
  }
};

// GNOME's setting and KDE's, each where it is there for this user. The main
// setting of the record is GNOME's; KDE's goes beside it.
class DesktopStore : public SysProxyStore {
 public:
  Error open() override {
    Error g = gnome_.open();
    if (g && !kde_.current()) return g;
    return Error();
  }

  SavedProxy current() override {
    SavedProxy s;
    if (!gnome_.open()) s = gnome_.current();
    s.Kde = kde_.current();
    return s;
  }

  Error setAuto(const std::string& url, const SavedProxy& before) override {
    Error first;
    if (hasMainSetting(before)) first = gnome_.setAuto(url, before);
    if (before.Kde) {
      Error k = kde_.set(url);
      told_ = false;
      if (!first) first = k;
    }
    return first;
  }

  Error putBack(const SavedProxy& s) override {
    Error first;
    if (hasMainSetting(s)) first = gnome_.putBack(s);
    Error k = s.Kde ? kde_.putBack(*s.Kde) : kde_.dropOurs();
    told_ = false;
    return first ? first : k;
  }

  std::string check() override {
    std::string g = gnome_.check();
    std::optional<std::string> k = kde_.check();
    if (g != "err" && !g.empty()) return g;
    if (k && !k->empty()) return *k;
    if (g == "err" && !k) return g;
    return std::string();
  }

  void notify() override {
    gnome_.notify();
    if (!told_.exchange(true)) tellKio();
  }

  Error setRestoreEntry(const std::string& exe, const std::string& dir) override {
    return gnome_.setRestoreEntry(exe, dir);
  }
  Error delRestoreEntry() override { return gnome_.delRestoreEntry(); }

 private:
  SysProxyStore& gnome_ = gnomeProxyStore();
  KdeSetting kde_;
  // No KDE write since the last signal.
  std::atomic<bool> told_{true};
};

}  // namespace

SysProxyStore& desktopProxyStore() {
  static DesktopStore store;
  return store;
}

}  // namespace vd
