/*
 * Converts speed-test results to and from JSON, and keeps the latest one both in memory and in
 * lasttest.json. load() runs at start and installs a result only when it parses fully and has a
 * positive At. save() swaps the in-memory result under mu_ first, then writes the file under
 * fileMu_. Before that write, save() moves aside a file that load() could not read. get() and
 * lastFor() hand out shared pointers, so callers keep what they got across later saves.
 */
#include "core/state/lasttest.h"

#include "core/base/files.h"
#include "core/state/platform.h"
#include "core/sync/mutex.h"

namespace vd {

namespace {
const char kFile[] = "lasttest.json";
}  // namespace

JValue LinkResult::toJson() const {
  JValue r = JValue::record();
  r.set("name", Name);
  r.set("label", Label);
  r.set("down", Down);
  r.set("up", Up);
  r.set("ping", Ping);
  return r;
}

JValue TestResult::toJson() const {
  JValue r = JValue::record();
  r.set("at", At);
  r.set("down", Down);
  r.set("up", Up);
  r.set("ping", Ping);
  r.set("bonded", Bonded);
  // An empty Links is written as null rather than [], and fromJson accepts both forms.
  if (Links.empty()) {
    r.set("links", nullptr);
  } else {
    JValue a = JValue::array();
    for (const auto& l : Links) a.push(l.toJson());
    r.set("links", std::move(a));
  }
  return r;
}

// Members that are absent or null keep their defaults; a member of the wrong type rejects the
// whole result, e.g. {"at":5,"down":"fast"} fails num("down") and gives null.
std::shared_ptr<TestResult> TestResult::fromJson(const Json& j) {
  if (!j.is_object()) return nullptr;
  auto r = std::make_shared<TestResult>();
  // Every member must have its type; a file with a wrong one is no result.
  auto num = [&](const char* k, double& out) {
    const Json* v = jField(j, k);
    if (!v || v->is_null()) return true;
    if (!v->is_number()) return false;
    out = v->get<double>();
    return true;
  };
  auto str = [](const Json& o, const char* k, std::string& out) {
    const Json* v = jField(o, k);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  // An absent "at" leaves At at 0, which load() then refuses.
  if (jField(j, "at")) {
    auto v = jInt(j, "at");
    if (!v) return nullptr;
    r->At = *v;
  }
  if (!num("down", r->Down) || !num("up", r->Up) || !num("ping", r->Ping)) return nullptr;
  if (const Json* b = jField(j, "bonded")) {
    if (!b->is_boolean()) return nullptr;
    r->Bonded = b->get<bool>();
  }
  if (const Json* links = jField(j, "links")) {
    if (!links->is_null()) {
      if (!links->is_array()) return nullptr;
      for (const auto& row : *links) {
        if (!row.is_object()) return nullptr;
        LinkResult l;
        auto rowNum = [&](const char* k, double& out) {
          const Json* v = jField(row, k);
          if (!v || v->is_null()) return true;
          if (!v->is_number()) return false;
          out = v->get<double>();
          return true;
        };
        if (!str(row, "name", l.Name) || !str(row, "label", l.Label) || !rowNum("down", l.Down) ||
            !rowNum("up", l.Up) || !rowNum("ping", l.Ping))
          return nullptr;
        r->Links.push_back(std::move(l));
      }
    }
  }
  return r;
}

void LastTestStore::load() {
  FileRead f = dir_.readData(kFile);
  // The file exists but cannot be read; it is only flagged here and stays in place until the next
  // save moves it aside.
  if (f.state == FileState::kDamaged) {
    MutexLock lock(fileMu_);
    damaged_ = true;
    writeStderr("velquin-drasso-core: lasttest.json lässt sich nicht lesen: " + f.why.message() +
                "; die Datei wird vor dem nächsten Testergebnis beiseitegelegt\n");
    return;
  }
  if (f.state != FileState::kOk) return;
  const std::string* text = &f.data;
  Json j = jParse(*text);
  if (j.is_discarded()) return;
  auto r = TestResult::fromJson(j);
  // An At of 0 or less counts as no result, so the store stays empty.
  if (!r || r->At <= 0) return;
  MutexLock lock(mu_);
  last_ = std::move(r);
}

void LastTestStore::save(TestResult r) {
  // Published before the write, so get() returns the new result even when the file cannot be
  // written.
  auto stored = std::make_shared<const TestResult>(std::move(r));
  {
    MutexLock lock(mu_);
    last_ = stored;
  }
  auto text = jsonEncode(stored->toJson());
  if (!text || !dir_) return;
  MutexLock lock(fileMu_);
  if (damaged_) {
    // On failure nothing is written and damaged_ stays set, so the next save tries the move again.
    if (Error e = dir_.moveAside(kFile)) {
      writeStderr(
          "velquin-drasso-core: Testergebnis nicht gespeichert: lasttest.json lässt sich "
          "nicht beiseitelegen: " +
          e.message() + "\n");
      return;
    }
    damaged_ = false;
  }
  // Through a temporary file, so an end of the process mid-write leaves the
  // old result rather than half a file.
  logFailure("Testergebnis nicht gespeichert", dir_.writeAtomic(kFile, *text));
}

TestResultPtr LastTestStore::get() const {
  MutexLock lock(mu_);
  return last_;
}

std::shared_ptr<const LinkResult> LastTestStore::lastFor(const std::string& name) const {
  MutexLock lock(mu_);
  if (!last_) return nullptr;
  for (const auto& row : last_->Links) {
    // Aliasing constructor: the row shares ownership of the whole result, so it stays valid after
    // a save replaces last_.
    if (row.Name == name) return std::shared_ptr<const LinkResult>(last_, &row);
  }
  return nullptr;
}

}  // namespace vd
