/*
 * Turns the configuration into the text of config.json and back, and keeps the one in-memory
 * configuration in step with that file. Server keys reach the file only in protected, prefixed
 * form. Reading takes 64 hex digits, takes a protected text that this user can open, and keeps any
 * other text unchanged. Every save goes through saveCopy: it gets a generation number taken under
 * mu_, then works under saveMu_, where it skips stale copies, first moves an unusable file aside
 * and writes through a temporary file.
 */
#include "core/state/config.h"

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/state/platform.h"
#include "core/state/secret.h"

namespace vd {

namespace {

const char kKeyDescription[] = "Velquin Drasso Server-Schlüssel";
const char kKeyPrefix[] = "dp1:";

// The key is sorted three ways. 64 hex digits are taken as the key, and text that unprotects gives
// the key. Anything else, empty included, is kept in KeyProtected with Key left empty, so
// encodeConfig writes it back unchanged.
ServerPtr serverFromJson(const Json& j) {
  auto s = std::make_shared<Server>();
  s->Host = jStr(j, "host");
  if (auto p = jInt(j, "port")) s->Port = *p;
  std::string key = jStr(j, "key");
  if (isHex64(key)) {
    s->Key = key;
  } else if (auto plain = unprotectServerKey(key)) {
    s->Key = *plain;
  } else {
    s->KeyProtected = key;
  }
  s->Pin = jStr(j, "pin");
  if (const Json* hz = jObj(j, "hetzner")) s->Hetzner = HzInfo::fromJson(*hz);
  return s;
}

}  // namespace

JValue HzInfo::toJson() const {
  JValue r = JValue::record();
  r.set("id", ID);
  r.set("type", Type);
  r.set("location", Location);
  r.set("city", City);
  r.set("eur_month", EurMonth);
  if (!Arch.empty()) r.set("arch", Arch);
  if (!Build.empty()) r.set("build", Build);
  return r;
}

HzInfo HzInfo::fromJson(const Json& j) {
  HzInfo h;
  if (auto v = jInt(j, "id")) h.ID = *v;
  h.Type = jStr(j, "type");
  h.Location = jStr(j, "location");
  h.City = jStr(j, "city");
  if (auto v = jNum(j, "eur_month")) h.EurMonth = *v;
  h.Arch = jStr(j, "arch");
  h.Build = jStr(j, "build");
  return h;
}

std::optional<std::string> protectServerKey(const std::string& key) {
  auto [blob, err] = protect(toBytes(key), kKeyDescription);
  if (err) return std::nullopt;
  // The prefix holds a colon, which is no hex digit, so a protected text never passes isHex64 and
  // serverFromJson never takes it for a plain key.
  return kKeyPrefix + base64Encode(blob, false, true);
}

std::optional<std::string> unprotectServerKey(const std::string& text) {
  if (text.rfind(kKeyPrefix, 0) != 0) return std::nullopt;
  // sizeof counts the terminating NUL, so 5 - 1 = 4 prefix characters are skipped.
  auto blob = base64Decode(std::string_view(text).substr(sizeof kKeyPrefix - 1), false, true);
  if (!blob) return std::nullopt;
  auto [plain, err] = unprotect(*blob, kKeyDescription);
  if (err) return std::nullopt;
  std::string key = toString(plain);
  secureZero(plain.data(), plain.size());
  if (!isHex64(key)) return std::nullopt;
  return key;
}

std::optional<std::string> encodeConfig(const Config& c) {
  JValue r = JValue::record();
  r.set("drasso", c.Drasso);
  if (!c.PMode.empty()) r.set("mode", c.PMode);
  if (c.Server) {
    const Server& s = *c.Server;
    JValue sv = JValue::record();
    sv.set("host", s.Host);
    sv.set("port", s.Port);
    // A stored text that could not be opened, or no key at all, is written as it stands (empty
    // when both are empty). Only a key in clear is protected; when that fails, none is returned,
    // so no file is written.
    if (!s.KeyProtected.empty() || s.Key.empty()) {
      sv.set("key", s.KeyProtected);
    } else {
      auto prot = protectServerKey(s.Key);
      if (!prot) return std::nullopt;
      sv.set("key", *prot);
    }
    sv.set("pin", s.Pin);
    if (s.Hetzner) sv.set("hetzner", s.Hetzner->toJson());
    r.set("server", std::move(sv));
  }
  JValue off = JValue::map();
  for (const auto& [name, on] : c.Off) off.set(name, on);
  r.set("off", std::move(off));
  if (c.Pending != 0) r.set("pending", c.Pending);
  if (c.ProxyPort != 0) r.set("proxy_port", c.ProxyPort);
  return jsonEncodeIndent(r);
}

bool decodeConfig(const std::string& text, Config& c) {
  Json j = jParse(text);
  if (j.is_discarded()) return false;
  // Returning true keeps load from marking the file as broken.
  if (!j.is_object()) return true;  // valid JSON of the wrong shape: nothing taken
  if (auto v = jBoolOpt(j, "drasso")) c.Drasso = *v;
  if (auto v = jStrOpt(j, "mode")) c.PMode = *v;
  if (const Json* s = jField(j, "server")) {
    if (s->is_object()) c.Server = serverFromJson(*s);
    else if (s->is_null()) c.Server = nullptr;
  }
  if (const Json* off = jObj(j, "off")) {
    // A present off object replaces the whole map, and entries that are not booleans are dropped.
    c.Off.clear();
    for (auto it = off->begin(); it != off->end(); ++it)
      if (it.value().is_boolean()) c.Off[it.key()] = it.value().get<bool>();
  }
  if (auto v = jInt(j, "pending")) c.Pending = *v;
  if (auto v = jInt(j, "proxy_port")) c.ProxyPort = *v;
  return true;
}

void ConfigStore::load() {
  FileRead r = dir_.readData("config.json");
  std::string why;
  // Decoded outside the lock: the server key's protection may ask the
  // desktop's keyring.
  Config c = get();
  // With no file, the current values stay and no message is written; only a text that fails to
  // decode or a damaged read sets why.
  if (r.state == FileState::kOk && !decodeConfig(r.data, c)) why = "ist kein gültiges JSON";
  if (r.state == FileState::kDamaged) why = "lässt sich nicht lesen: " + r.why.message();
  // Another mode read from the file stays, in memory and in the file:
  // routing takes it for neither, and only the "mode" command is limited
  // to the two there are.
  if (c.PMode.empty()) c.PMode = "main";
  {
    MutexLock lock(mu_);
    cfg_ = std::move(c);
  }
  if (!why.empty()) {
    // Its server, key and pin may be in it: the defaults must not replace it.
    MutexLock lock(saveMu_);
    brokenFile_ = true;
    writeStderr("velquin-drasso-core: config.json " + why +
                "; es gelten die Voreinstellungen, die Datei wird vor dem ersten Speichern "
                "beiseitegelegt\n");
  }
}

Error ConfigStore::save() {
  Config copy;
  uint64_t gen;
  {
    MutexLock lock(mu_);
    copy = cfg_;
    gen = ++changes_;
  }
  return saveCopy(copy, gen);
}

Error ConfigStore::saveCopy(const Config& c, uint64_t gen) {
  if (!dir_) return Error();
  MutexLock lock(saveMu_);
  // Example: copies with generations 1 and 2. If 2 takes saveMu_ first, saved_ becomes 2, and 1
  // then returns here without writing.
  if (gen <= saved_) return Error();  // a newer state is in the file
  if (saveHook_) saveHook_();
  auto text = encodeConfig(c);
  if (!text) return errOther("der Server-Schlüssel lässt sich nicht schützen");
  if (brokenFile_) {
    // Keep what the unusable file held; the user may want it back. While it
    // cannot be moved, nothing replaces it.
    std::string to;
    if (Error e = dir_.moveAside("config.json", &to)) {
      return errOther("config.json lässt sich nicht beiseitelegen (" + e.message() +
                      "); sie wird nicht überschrieben");
    }
    // Cleared only after the move worked, so a failed move is tried again at the next save.
    brokenFile_ = false;
    writeStderr("velquin-drasso-core: die alte config.json liegt jetzt unter " + to + "\n");
  }
  if (Error e = dir_.writeAtomic("config.json", *text, "config.json.tmp")) return e;
  // saved_ moves only after a successful write. After any failure, the next save carries a higher
  // generation and writes the state again.
  saved_ = gen;
  return Error();
}

void ConfigStore::reportSaveFailure(const Error& err) {
  logFailure("Einstellungen nicht gespeichert", err);
}

}  // namespace vd
