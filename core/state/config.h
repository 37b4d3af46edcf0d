#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/json/json_get.h"
#include "core/json/jsonw.h"
#include "core/sync/mutex.h"

namespace vd {

// Cloud facts of a server this core rented.
struct HzInfo {
  int64_t ID = 0;
  std::string Type;
  std::string Location;
  std::string City;
  double EurMonth = 0;
  std::string Arch;   // left out of JSON when empty
  std::string Build;  // left out of JSON when empty

  JValue toJson() const;
  static HzInfo fromJson(const Json& j);
};

// The remote server in use. Never changed after it was made: a change puts a
// new record into the configuration, so a reference taken under its lock stays
// valid and unchanged after the mutex is released.
struct Server {
  std::string Host;
  int64_t Port = 0;
  std::string Key;  // 64 hexadecimal digits in memory
  std::string Pin;  // 64 hexadecimal digits
  std::optional<HzInfo> Hetzner;
  // The stored protected form of a key that could not be unprotected (another
  // user's or machine's); written back unchanged so the key is never lost.
  std::string KeyProtected;
};
using ServerPtr = std::shared_ptr<const Server>;

struct Config {
  bool Drasso = false;
  std::string PMode;  // "main" or "bond" (the file may hold another); never empty after loading
  ServerPtr Server;
  std::map<std::string, bool> Off;  // link name -> switched off
  int64_t Pending = 0;
  int64_t ProxyPort = 0;

  bool isOff(const std::string& name) const {
    auto it = Off.find(name);
    return it != Off.end() && it->second;
  }
};

// The one configuration of a core and its file config.json in the data
// directory. The lock is a leaf: while it is held no other lock is taken, no
// event is written and nothing goes to the network; whoever needs to do any
// of that copies what it needs and acts after read or change has returned.
class ConfigStore {
 public:
  // Without a data directory nothing is read or written.
  explicit ConfigStore(Folder dataDir) : dir_(std::move(dataDir)) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Fills the configuration from config.json; runs once at start.
  void load();

  // Runs fn on the configuration under the lock and returns what it returns.
  template <class Fn>
  auto read(Fn&& fn) const {
    MutexLock lock(mu_);
    return fn(static_cast<const Config&>(cfg_));
  }
  Config get() const {
    return read([](const Config& c) { return c; });
  }
  // Runs fn on the configuration under the lock; when it returns true the
  // configuration is saved before change returns. The save runs after the
  // lock is released, on a copy taken under it (protecting the key and
  // writing the file take their time: readers must not wait for the disk);
  // saves run one at a time and never put an older state over a newer one.
  // A failed save is reported on standard error: the change stays in memory
  // and goes out with the next save.
  template <class Fn>
  void change(Fn&& fn) {
    Config copy;
    uint64_t gen;
    {
      MutexLock lock(mu_);
      if (!fn(cfg_)) return;
      copy = cfg_;
      gen = ++changes_;
    }
    if (Error err = saveCopy(copy, gen)) reportSaveFailure(err);
  }

  // Writes the configuration as it is now.
  Error save();

  // Test seam: runs inside every save, before the file is written.
  void setSaveHookForTest(std::function<void()> hook) {
    MutexLock lock(saveMu_);
    saveHook_ = std::move(hook);
  }

 private:
  // Writes config.json through config.json.tmp, unless a newer state went
  // out already.
  Error saveCopy(const Config& c, uint64_t gen);
  static void reportSaveFailure(const Error& err);

  const Folder dir_;
  mutable Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // counts the states
  // Taken after mu_ is released, never together with it.
  Mutex saveMu_;
  uint64_t saved_ GUARDED_BY(saveMu_) = 0;  // the state in the file
  // The file on disk could not be used (not valid JSON, or not readable at
  // all): it is moved aside before the first save, and nothing is written
  // while that fails.
  bool brokenFile_ GUARDED_BY(saveMu_) = false;
  std::function<void()> saveHook_ GUARDED_BY(saveMu_);
};

// The file text for a configuration, the key protected; none when the key
// cannot be protected (nothing is written then, so the key never lands in
// clear and the previous file stays).
std::optional<std::string> encodeConfig(const Config& c);
// Decodes a file text. False when it is not valid JSON (c is left alone).
bool decodeConfig(const std::string& text, Config& c);

// The protected text form of a server key ("dp1:" + base64), which can never
// be read as 64 hexadecimal digits.
std::optional<std::string> protectServerKey(const std::string& key);
std::optional<std::string> unprotectServerKey(const std::string& text);

}  // namespace vd
