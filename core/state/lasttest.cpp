#include "core/state/lasttest.h"

#include <mutex>

#include "core/base/files.h"
#include "core/state/process.h"

namespace vd {

namespace {
std::mutex lastMu;
TestResultPtr lastResult;  // guarded by lastMu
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
  if (Links.empty()) {
    r.set("links", nullptr);
  } else {
    JValue a = JValue::array();
    for (const auto& l : Links) a.push(l.toJson());
    r.set("links", std::move(a));
  }
  return r;
}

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

void loadLast() {
  auto text = readFile(dataFile("lasttest.json"));
  if (!text) return;
  Json j = jParse(*text);
  if (j.is_discarded()) return;
  auto r = TestResult::fromJson(j);
  if (!r || r->At <= 0) return;
  lastResult = std::move(r);
}

void saveLast(TestResult r) {
  auto stored = std::make_shared<const TestResult>(std::move(r));
  {
    std::lock_guard<std::mutex> lock(lastMu);
    lastResult = stored;
  }
  auto text = jsonEncode(stored->toJson());
  std::string path = dataFile("lasttest.json");
  if (!text || path.empty()) return;
  // Through a temporary file, so an end of the process mid-write leaves the
  // old result rather than half a file.
  writeFileAtomic(path, *text);
}

TestResultPtr getLast() {
  std::lock_guard<std::mutex> lock(lastMu);
  return lastResult;
}

std::shared_ptr<const LinkResult> lastFor(const std::string& name) {
  std::lock_guard<std::mutex> lock(lastMu);
  if (!lastResult) return nullptr;
  for (const auto& row : lastResult->Links) {
    if (row.Name == name) return std::shared_ptr<const LinkResult>(lastResult, &row);
  }
  return nullptr;
}

}  // namespace vd
