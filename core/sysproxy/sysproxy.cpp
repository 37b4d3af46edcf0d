#include "core/sysproxy/sysproxy.h"

#include <chrono>

#include "core/base/files.h"
#include "core/json/json_get.h"
#include "core/json/jsonw.h"

namespace vd {

namespace {

constexpr size_t kMaxMarker = 1 << 20;
constexpr char kLocalPacPrefix[] = "http://127.0.0.1:";
constexpr char kLocalPacPath[] = "/velquin-drasso.pac?t=";

}  // namespace

std::string encodeSavedProxy(const SavedProxy& s) {
  JValue r = JValue::record();
  r.set("had_auto", s.HadAuto);
  r.set("auto", s.Auto);
  r.set("at", s.At);
  if (!s.Mode.empty()) r.set("mode", s.Mode);
  if (s.Kde) {
    JValue k = JValue::record();
    k.set("file", s.Kde->File);
    k.set("group", s.Kde->Group);
    k.set("eol", s.Kde->Eol);
    if (s.Kde->Type) k.set("type", *s.Kde->Type);
    if (s.Kde->Script) k.set("script", *s.Kde->Script);
    r.set("kde", std::move(k));
  }
  return jsonEncode(r).value_or("{}");
}

SavedProxy decodeSavedProxy(const std::string& text) {
  SavedProxy s;
  Json j = jParse(text);
  if (!j.is_object()) return s;
  s.HadAuto = jBool(j, "had_auto");
  s.Auto = jStr(j, "auto");
  s.At = jInt(j, "at").value_or(0);
  s.Mode = jStr(j, "mode");
  if (const Json* k = jObj(j, "kde")) {
    SavedKde kde;
    kde.File = jBool(*k, "file");
    kde.Group = jBool(*k, "group");
    kde.Eol = jBoolOpt(*k, "eol").value_or(true);
    kde.Type = jStrOpt(*k, "type");
    kde.Script = jStrOpt(*k, "script");
    s.Kde = kde;
  }
  return s;
}

std::optional<std::string> previousAuto(const SavedProxy& s) {
  if (s.HadAuto && !s.Auto.empty()) return s.Auto;
  return std::nullopt;
}

bool hasMainSetting(const SavedProxy& s) { return !s.Mode.empty() || !s.Kde; }

std::string localPacUrl(int port, int64_t at) {
  return std::string(kLocalPacPrefix) + std::to_string(port) + kLocalPacPath + std::to_string(at);
}

bool isLocalPacUrl(std::string_view url) {
  if (url.rfind(kLocalPacPrefix, 0) != 0) return false;
  size_t at = url.find(kLocalPacPath);
  return at != std::string_view::npos && at > sizeof kLocalPacPrefix - 1;
}

std::string ProxySwitch::markerPath() const { return dataDir_.pathOf(kSavedProxyFileName); }

bool ProxySwitch::switched() const { return dataDir_.exists(kSavedProxyFileName); }

Error ProxySwitch::enable(int port) {
  MutexLock lock(mu_);
  if (port == 0) return errOther("kein lokaler Dienst");
  if (!dataDir_) return errOther("kein Datenordner");
  if (Error e = store_.open()) return e;
  // The marker keeps the setting from before the first switching-on, however
  // often the feature is switched on again. One that is there and cannot be
  // read would leave nothing to put back at switching off: then nothing is
  // switched at all.
  FileRead saved = dataDir_.readData(kSavedProxyFileName, kMaxMarker);
  if (saved.state == FileState::kDamaged) {
    return errOther(std::string("die gespeicherte Einstellung (") + kSavedProxyFileName +
                    ") lässt sich nicht lesen: " + saved.why.message() +
                    ". Bitte die Datei im Datenordner prüfen oder entfernen.");
  }
  SavedProxy before;
  if (saved.state == FileState::kMissing) {
    before = store_.current();
    before.At = unixSeconds();
    if (Error e = dataDir_.writeAtomic(kSavedProxyFileName, encodeSavedProxy(before))) return e;
  } else {
    before = decodeSavedProxy(saved.data);
  }
  // Best effort: without the entry a crash is mended by the next start.
  if (auto exe = selfExePath()) (void)store_.setRestoreEntry(*exe, dataDir_.path());
  std::string url = localPacUrl(port, unixSeconds());
  if (Error e = store_.setAuto(url, before)) return e;
  store_.notify();
  return Error();
}

void ProxySwitch::disable() {
  MutexLock lock(mu_);
  disableLocked();
}

void ProxySwitch::disableLocked() {
  FileRead saved = dataDir_.readData(kSavedProxyFileName, kMaxMarker);
  if (saved.state != FileState::kOk) return;
  SavedProxy s = decodeSavedProxy(saved.data);
  if (store_.open()) return;
  Error put = store_.putBack(s);
  store_.notify();
  // Marker and restore entry stay until the setting is really back, so the
  // next start, restore run or logon tries again.
  if (put) return;
  // An entry left behind runs one restore at the next logon, which finds
  // nothing to do.
  (void)store_.delRestoreEntry();
  (void)dataDir_.remove(kSavedProxyFileName);
}

std::string ProxySwitch::check() const {
  MutexLock lock(mu_);
  return store_.check();
}

void restoreSystemProxy(const Folder& dataDir) {
  std::unique_ptr<CoreLock> lock = CoreLock::take(dataDir, Clock::duration::zero());
  // A live core has the setting switched on purpose; it puts it back itself.
  if (!lock) return;
  ProxySwitch(desktopProxyStore(), dataDir).disable();
}

}  // namespace vd
