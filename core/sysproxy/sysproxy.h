#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/time.h"

namespace vd {

// The switch of the desktop's proxy setting to the local PAC file and back.
// kSavedProxyFileName in the data directory marks the setting as switched.
inline constexpr char kSavedProxyFileName[] = "proxy-saved.json";

// The setting from before the first switching-on, as proxy-saved.json holds
// it.
struct SavedProxy {
  bool HadAuto = false;  // an auto-config address was set
  std::string Auto;      // that address
  int64_t At = 0;        // Unix seconds of saving
  // The desktop's proxy mode before ("none", "manual", "auto"); empty where
  // the platform has no mode, and in a record that did not decode.
  std::string Mode;
};
std::string encodeSavedProxy(const SavedProxy& s);
// A text that does not decode gives the empty record (no address, no mode).
SavedProxy decodeSavedProxy(const std::string& text);

// The desktop's proxy setting and the next-logon restore entry, as the switch
// uses them. Every write counts only once it reads back.
class SysProxyStore {
 public:
  virtual ~SysProxyStore() = default;
  // Whether the setting can be reached at all.
  virtual Error open() = 0;
  // The auto-config address in the setting; none when there is none.
  virtual std::optional<std::string> getAuto() = 0;
  // The proxy mode; empty where the platform has none.
  virtual std::string getMode() = 0;
  // Makes url the setting in effect.
  virtual Error setAuto(const std::string& url) = 0;
  // Puts a previous setting back: the address (none: no address) and mode.
  virtual Error putBack(const std::optional<std::string>& url, const std::string& mode) = 0;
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
  void disableLocked();
  SysProxyStore& store_;
  const Folder dataDir_;
  mutable std::mutex mu_;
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
