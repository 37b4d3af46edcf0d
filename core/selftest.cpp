#include "core/selftest.h"

#include <optional>
#include <string>

#include "core/base/files.h"
#include "core/cloud/token.h"
#include "core/json/jsonw.h"
#include "core/links/links.h"
#include "core/state/platform.h"
#include "core/sysproxy/sysproxy.h"

namespace vd {

namespace {

constexpr char kTestToken[] = "checkrun-value-908";
// Where the real token waits while the test token is stored, and the sign
// that there was none. Either stays only when a run ends mid-way.
constexpr char kBackupSuffix[] = ".selftest";
constexpr char kNoneSuffix[] = ".selftest-none";
constexpr int kTestPort = 52577;

std::string errText(const Error& e) { return e ? e.message() : "<nil>"; }

JValue linkRows(JValue& report) {
  auto [links, err] = scanLinks();
  report.set("links_err", errText(err));
  if (links.empty()) return nullptr;
  JValue rows = JValue::array();
  for (const Link& l : links) {
    IfCounters c = ifCounters(l);
    JValue row = JValue::map();
    row.set("ctr_ok", c.ok);
    row.set("desc", l.Desc);
    row.set("in", c.ok ? c.in : uint64_t{0});
    row.set("index", l.Index);
    row.set("ip", l.ipText());
    row.set("kind", l.Kind);
    row.set("label", l.Label);
    row.set("name", l.Name);
    row.set("out", c.ok ? c.out : uint64_t{0});
    rows.push(std::move(row));
  }
  return rows;
}

JValue diagRows() {
  std::vector<IfaceDiag> rows = diagIfaces();
  if (rows.empty()) return nullptr;
  JValue a = JValue::array();
  for (const auto& d : rows) a.push(d.toJson());
  return a;
}

// Stores the test token and reads it back. The real token file is copied
// aside first and put back at the end; without a safe copy the file is not
// touched at all.
void tokenSteps(const Folder& dataDir, JValue& report) {
  bool roundtrip = false;
  bool encrypted = false;
  const std::string path = kTokenFileName;
  const bool existed = dataDir.exists(path);
  std::optional<std::string> before = existed ? dataDir.read(path, 1 << 20) : std::nullopt;
  const std::string backup = path + kBackupSuffix;
  const std::string none = path + kNoneSuffix;
  bool safe = false;
  if (dataDir) {
    if (existed) {
      safe = before && !dataDir.writeAtomic(backup, *before);
    } else {
      safe = !dataDir.writeAtomic(none, "");
    }
  }
  if (safe) {
    Error stored = secretSet(dataDir, kTestToken);
    roundtrip = !stored && secretGet(dataDir) == kTestToken;
    std::optional<std::string> disk = dataDir.read(path, 1 << 20);
    encrypted = disk && !disk->empty() && *disk != kTestToken;
    // What cannot be put back or cleared here, the next start of the core
    // mends from the copy.
    if (existed) {
      Error back = dataDir.writeAtomic(path, *before);
      logFailure("Token nicht zurückgelegt", back);
      if (!back) logFailure("Kopie nicht entfernt", dataDir.remove(backup));
    } else {
      logFailure("Test-Token nicht entfernt", secretDel(dataDir));
      if (!dataDir.exists(path)) logFailure("Merker nicht entfernt", dataDir.remove(none));
    }
  }
  report.set("secret_roundtrip", roundtrip);
  report.set("secret_encrypted_on_disk", encrypted);
}

// Switches the proxy setting on and off; a setting a running core had
// switched on is put back afterwards.
void proxySteps(const Folder& dataDir, JValue& report) {
  SysProxyStore& store = desktopProxyStore();
  ProxySwitch sw(store, dataDir);
  const bool markerBefore = sw.switched();
  std::optional<std::string> markerBytes;
  std::string checkBefore;
  SavedProxy before;
  if (markerBefore) {
    markerBytes = dataDir.read(kSavedProxyFileName, 1 << 20);
    checkBefore = sw.check();
    before = store.current();
  }
  report.set("proxy_marker_before", markerBefore);

  report.set("proxy_enable_err", errText(sw.enable(kTestPort)));
  report.set("proxy_saved_marker", sw.switched());
  report.set("proxy_value_set", sw.check());
  // The report's last member says whether this worked.
  sw.disable();
  report.set("proxy_restored", !sw.switched() && sw.check().empty());

  if (markerBefore) {
    if (markerBytes)
      logFailure("Proxy-Merker nicht zurückgelegt",
                 dataDir.writeAtomic(kSavedProxyFileName, *markerBytes));
    if (checkBefore != "err" && !store.open())
      logFailure("Proxy-Einstellung nicht zurückgelegt", store.putBack(before));
    if (auto exe = selfExePath())
      logFailure("Wiederherstellung nicht eingetragen",
                 store.setRestoreEntry(*exe, dataDir.path()));
    store.notify();
  }
}

}  // namespace

void recoverSelfTest(const Folder& dataDir) {
  if (!dataDir) return;
  const std::string path = kTokenFileName;
  const std::string backup = path + kBackupSuffix;
  const std::string none = path + kNoneSuffix;
  const bool interrupted = dataDir.exists(backup) || dataDir.exists(none);
  if (std::optional<std::string> saved = dataDir.read(backup, 1 << 20)) {
    // The copy goes only once the token is back in place; what stays is
    // tried again at the next start.
    Error back = dataDir.writeAtomic(path, *saved);
    logFailure("Token nicht zurückgelegt", back);
    if (!back) {
      logFailure("Kopie nicht entfernt", dataDir.remove(backup));
      logFailure("Merker nicht entfernt", dataDir.remove(none));
    }
  } else if (dataDir.exists(none)) {
    Error gone = dataDir.remove(path);
    logFailure("Test-Token nicht entfernt", gone);
    if (!gone) logFailure("Merker nicht entfernt", dataDir.remove(none));
  }
  // Half-written files of an interrupted run; the token file was not yet
  // touched when one of these was cut short.
  logFailure("Rest nicht entfernt", dataDir.remove(backup + ".tmp"));
  logFailure("Rest nicht entfernt", dataDir.remove(none + ".tmp"));
  if (interrupted) logFailure("Rest nicht entfernt", dataDir.remove(path + ".tmp"));
}

void selfTest(const Folder& dataDir) {
  recoverSelfTest(dataDir);
  JValue report = JValue::map();
  report.set("links", linkRows(report));
  report.set("diag", diagRows());
  tokenSteps(dataDir, report);
  proxySteps(dataDir, report);
  std::optional<std::string> text = jsonEncodeIndent(report);
  writeStdout((text ? *text : std::string("{}")) + "\n");
}

}  // namespace vd
