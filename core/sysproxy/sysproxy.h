#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/time.h"
#include "core/sync/mutex.h"

namespace vd {

// The switch of the desktop's proxy setting to the local PAC file and back.
// kSavedProxyFileName in the data directory marks the setting as switched.
inline constexpr char kSavedProxyFileName[] = "proxy-saved.json";

// KDE's setting from before: the two keys of kioslaverc's [Proxy Settings]
// as the file held them, and what the file looked like around them, so that
// putting back leaves the file as it was.
struct SavedKde {
  bool File = false;                  // kioslaverc was there
  bool Group = false;                 // with a [Proxy Settings] group
  bool Eol = true;                    // ending with a line end (or empty)
  std::optional<std::string> Type;    // ProxyType; none: not there
  std::optional<std::string> Script;  // Proxy Config Script
};

// The setting from before the first switching-on, as proxy-saved.json holds
// it.
struct SavedProxy {
  bool HadAuto = false;  // an auto-config address was set
  std::string Auto;      // that address
  int64_t At = 0;        // Unix seconds of saving
  // The desktop's proxy mode before ("none", "manual", "auto"); empty where
  // the platform has no mode, and in a record that did not decode.
  std::string Mode;
  // KDE's setting; none when it was not switched (not there, or a record
  // from before KDE was switched too).
  std::optional<SavedKde> Kde;
};
std::string encodeSavedProxy(const SavedProxy& s);
// A text that does not decode gives the empty record (no address, no mode).
SavedProxy decodeSavedProxy(const std::string& text);
// The address to put back: none when there was none or it was empty.
std::optional<std::string> previousAuto(const SavedProxy& s);
// Whether the record holds the main setting (GSettings on Linux): every
// record but one made where only KDE's setting was there.
bool hasMainSetting(const SavedProxy& s);

// The desktop's proxy settings and the next-logon restore entry, as the
// switch uses them. Every write counts only once it reads back.
class SysProxyStore {
 public:
  virtual ~SysProxyStore() = default;
  // Whether a setting can be reached at all.
  virtual Error open() = 0;
  // The settings there are, as they are now (all but the time).
  virtual SavedProxy current() = 0;
  // Makes url the setting in effect, in each setting the record holds.
  virtual Error setAuto(const std::string& url, const SavedProxy& before) = 0;
  // Puts the record's settings back.
  virtual Error putBack(const SavedProxy& s) = 0;
  // The address in effect: empty when none, "err" when unreachable.
  virtual std::string check() = 0;
  // Tells applications that the setting changed.
  virtual void notify() {}
  // The entry that runs `exe --restore --dir dir` once at the next logon.
  virtual Error setRestoreEntry(const std::string& exe, const std::string& dir) = 0;
  virtual Error delRestoreEntry() = 0;
};

// The desktop's own store.
SysProxyStore& desktopProxyStore();

// The address of the local proxy's PAC file that the switch puts in place,
// with the time of switching; and whether an address is one of those.
std::string localPacUrl(int port, int64_t at);
bool isLocalPacUrl(std::string_view url);

// The switch over a store, keeping its marker in the data directory (none:
// it cannot switch on). One switch serialises its operations.
class ProxySwitch {
 public:
  ProxySwitch(SysProxyStore& store, Folder dataDir) : store_(store), dataDir_(std::move(dataDir)) {}
  ProxySwitch(const ProxySwitch&) = delete;
  ProxySwitch& operator=(const ProxySwitch&) = delete;

  Error enable(int port);
  // Puts the setting from before back and removes the marker. What cannot be
  // put back keeps the marker (switched() stays true), so that the next
  // start, restore run or logon tries again.
  void disable();
  // The current auto-config address; empty when none; "err" when the setting
  // cannot be read.
  std::string check() const;
  // The marker is there: the setting is switched (or a switching-off failed).
  bool switched() const;
  // Where the marker lives, for texts; empty without a data directory.
  std::string markerPath() const;

 private:
  void disableLocked() REQUIRES(mu_);
  SysProxyStore& store_;
  const Folder dataDir_;
  mutable Mutex mu_;
};

// The restore run: switches off unless a live core of the same data directory
// holds the core lock.
void restoreSystemProxy(const Folder& dataDir);

// The exclusive lock on the core's lock file in the data directory. A core
// holds it for its whole run, so that a restore run started meanwhile leaves
// that core's setting alone.
class CoreLock {
 public:
  // A core waits this long at its start for a restore run to end.
  static constexpr Clock::duration kStartWait = std::chrono::seconds(5);
  // Takes the lock, waiting up to `wait` while another process holds it;
  // null only when it stays held. Without a lock file (no data directory)
  // the lock holds nothing.
  static std::unique_ptr<CoreLock> take(const Folder& dataDir, Clock::duration wait);
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

 private:
  explicit CoreLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vd
