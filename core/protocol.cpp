/*
 * Runs the command side of a process driven over stdin and stdout: newline-separated JSON commands
 * are read, each dispatched on its own task to handle(), and events go back as one JSON line each,
 * through a replaceable sink or standard output. Commands change the shared configuration under
 * cfgMu, save it, then call kick() and usually answer with a fresh state event. emitMu serializes
 * events so lines from concurrent emit calls never interleave.
 */
#include "core/protocol.h"

#include <mutex>

#include "core/base/thread.h"
#include "core/config.h"
#include "core/engine.h"
#include "core/hetzner.h"
#include "core/lasttest.h"
#include "core/links.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/proxy.h"
#include "core/sharecode.h"
#include "core/speedtest.h"
#include "core/sysproxy.h"

namespace vd {

namespace {

std::mutex emitMu;
std::function<void(const std::string&)> gSink;  // guarded by emitMu

const char kVersion[] = "1.0.0";
const char kCurrentBuild[] = "1.0.0-2";
const char kFixorderMsg[] =
    "Unter Windows wählt Velquin Drasso die Leitungen selbst – hier ist nichts umzustellen.";

}  // namespace

// Keeps unread input in buf_ and remembers in scanned_ how far it has searched, so each new read
// only scans the new bytes. A line longer than max_ fails even if its newline has arrived; a final
// CR is dropped, so with max_ 10 the input abc\r\n yields abc. After the source ends, any
// unterminated rest is returned as a last line, then kEnd.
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
    // An error counts as an end as well, so a failing read still flushes what was buffered.
    if (r <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(r));
  }
}

void commandLoop() {
  LineReader reader(readStdin);
  std::string line;
  for (;;) {
    LineReader::Result r = reader.next(line);
    // kEnd and kTooLong both stop the loop; after an over-long line no later command is read.
    if (r != LineReader::Result::kLine) break;
    Json cmd = jParse(line);
    if (cmd.is_discarded() || !cmd.is_object()) continue;
    // One task per command; a task that cannot start drops its command.
    spawn([cmd = std::move(cmd)] { handle(cmd); }, kLargeStack);
  }
  shutdown();
}

void emit(const std::string& name, JValue members) {
  if (members.type() != JValue::Type::kMap) members = JValue::map();
  // Set after the type check, so a member named ev from the caller is overwritten.
  members.set("ev", name);
  auto text = jsonEncode(members);
  // An event that cannot be encoded is dropped without notice.
  if (!text) return;
  text->push_back('\n');
  std::lock_guard<std::mutex> lock(emitMu);
  if (gSink) {
    gSink(*text);
    return;
  }
  writeStdout(*text);
}

// Takes emitMu with no matching unlock in this file, so any later emit or setEventSink blocks from
// then on.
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
    // Only a non-empty recorded build that differs from kCurrentBuild counts as outdated; an empty
    // one never does.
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

void setDrasso(bool on, bool save) {
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    cfg.Drasso = on;
    // Saved before the system setting is tried, so a failed enable still leaves the flag on in the
    // configuration.
    if (save) saveCfgLocked();
  }
  if (on) {
    if (Error e = enableSystemProxy(listenPort.load())) {
      JValue m = JValue::map();
      m.set("msg", "Netzwerk-Einstellung konnte nicht gesetzt werden: " + e.message());
      emit("toast", std::move(m));
    }
  } else {
    disableSystemProxy();
  }
  kick();
  emitState();
}

void forgetServer() {
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    cfg.Server = nullptr;
    saveCfgLocked();
  }
  resetSession();
  kick();
  emitState();
}

void handle(const Json& cmd) {
  const Json* c = jField(cmd, "cmd");
  if (!c || !c->is_string()) return;
  const std::string name = c->get<std::string>();

  if (name == "mode") {
    std::string mode = jStr(cmd, "mode");
    // Any other mode value is ignored without an answer.
    if (mode != "main" && mode != "bond") return;
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      cfg.PMode = mode;
      saveCfgLocked();
    }
    kick();
    emitState();
  } else if (name == "quit") {
    shutdown();
  } else if (name == "diag") {
    std::vector<IfaceDiag> rows = diagIfaces();
    JValue m = JValue::map();
    if (rows.empty()) {
      m.set("ifaces", nullptr);
    } else {
      JValue a = JValue::array();
      for (const auto& r : rows) a.push(r.toJson());
      m.set("ifaces", std::move(a));
    }
    emit("diag", std::move(m));
  } else if (name == "link") {
    std::string link = jStr(cmd, "name");
    bool on = jBool(cmd, "on");
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      // Links switched on are removed from Off rather than stored as false, so Off holds only the
      // ones turned off.
      if (on)
        cfg.Off.erase(link);
      else
        cfg.Off[link] = true;
      saveCfgLocked();
    }
    kick();
  } else if (name == "drasso") {
    setDrasso(jBool(cmd, "on"), true);
  } else if (name == "quote") {
    hetznerQuote(jStr(cmd, "token"));
  } else if (name == "state") {
    emitState();
  } else if (name == "create") {
    hetznerCreate(jStr(cmd, "token"), jStr(cmd, "pick"), nullptr);
  } else if (name == "export") {
    exportCode();
  } else if (name == "import") {
    importCode(jStr(cmd, "code"));
  } else if (name == "fixorder") {
    JValue m = JValue::map();
    m.set("ok", false);
    m.set("msg", kFixorderMsg);
    emit("fixorder", std::move(m));
  } else if (name == "speedtest") {
    // Runs on a further task so that handle() returns without waiting for the test.
    spawn([] { speedTest(false); }, kLargeStack);
  } else if (name == "delete-server") {
    hetznerDelete();
  } else if (name == "forget-server") {
    forgetServer();
    JValue m = JValue::map();
    m.set("ok", true);
    emit("deleted", std::move(m));
  } else if (name == "update-server") {
    hetznerUpdate();
  }
}

}  // namespace vd
