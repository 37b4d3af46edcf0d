#include "core/state/events.h"

#include <mutex>

#include "core/state/config.h"
#include "core/state/lasttest.h"
#include "core/state/platform.h"

namespace vd {

namespace {

std::mutex emitMu;
std::function<void(const std::string&)> gSink;  // guarded by emitMu

const char kVersion[] = "1.0.0";
const char kCurrentBuild[] = "1.0.0-2";

}  // namespace

LineReader::Result LineReader::next(std::string& line) {
  for (;;) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl > max_) return Result::kTooLong;
      line.assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Result::kLine;
    }
    scanned_ = buf_.size();
    if (buf_.size() > max_) return Result::kTooLong;
    if (eof_) {
      if (buf_.empty()) return Result::kEnd;
      line.swap(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Result::kLine;
    }
    // Grow in steps; never more than one step past the limit.
    char chunk[65536];
    long r = read_(chunk, sizeof chunk);
    if (r <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(r));
  }
}

void emit(const std::string& name, JValue members) {
  if (members.type() != JValue::Type::kMap) members = JValue::map();
  members.set("ev", name);
  auto text = jsonEncode(members);
  if (!text) return;
  text->push_back('\n');
  std::lock_guard<std::mutex> lock(emitMu);
  if (gSink) {
    gSink(*text);
    return;
  }
  writeStdout(*text);
}

void lockEventsForExit() { emitMu.lock(); }

void setEventSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(emitMu);
  gSink = std::move(sink);
}

JValue serverInfo() {
  ServerPtr s;
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    s = cfg.Server;
  }
  if (!s) return JValue();
  JValue m = JValue::map();
  m.set("host", s->Host);
  m.set("port", s->Port);
  if (s->Hetzner) {
    m.set("hetzner", s->Hetzner->toJson());
    m.set("outdated", !s->Hetzner->Build.empty() && s->Hetzner->Build != kCurrentBuild);
  }
  return m;
}

void emitState() {
  bool drasso;
  std::string pmode;
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    drasso = cfg.Drasso;
    pmode = cfg.PMode;
  }
  JValue m = JValue::map();
  m.set("drasso", drasso);
  m.set("pmode", pmode);
  m.set("server", serverInfo());
  m.set("version", kVersion);
  if (TestResultPtr last = getLast()) m.set("lasttest", last->toJson());
  emit("state", std::move(m));
}

}  // namespace vd
