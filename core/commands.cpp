#include "core/commands.h"

#include <mutex>

#include "core/base/release.h"
#include "core/base/thread.h"
#include "core/cloud/sharecode.h"
#include "core/core.h"
#include "core/links/links.h"
#include "core/state/platform.h"

namespace vd {

namespace {

const char kFixorderMsg[] =
    "Unter " VD_PLATFORM " wählt Velquin Drasso die Leitungen selbst – hier ist nichts umzustellen.";

}  // namespace

CommandRunner::CommandRunner(Handler handle, Spawner spawner)
    : handle_(std::move(handle)),
      spawn_(spawner ? std::move(spawner) : [](std::function<void()> fn) {
        return spawn(std::move(fn), kLargeStack);
      }) {}

CommandRunner::~CommandRunner() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  waiting_.clear();
  cv_.notify_all();
  cv_.wait(lock, [this] { return workers_ == 0; });
}

bool CommandRunner::isLong(const Json& cmd) {
  static const char* const kLong[] = {"quote",         "create", "update-server", "delete-server",
                                      "import",        "speedtest"};
  const std::string name = jStr(cmd, "cmd");
  for (const char* l : kLong)
    if (name == l) return true;
  return false;
}

void CommandRunner::run(Json cmd) {
  if (!isLong(cmd)) {
    handle_(cmd);
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stop_ || waiting_.size() < kMaxWaiting; });
  if (stop_) return;
  waiting_.push_back(std::move(cmd));
  if (waiting_.size() <= idle_ || workers_ >= kLongWorkers) {
    cv_.notify_all();
    return;
  }
  workers_++;
  lock.unlock();
  if (spawn_([this] { worker(); })) return;
  lock.lock();
  workers_--;
  cv_.notify_all();
  if (workers_ > 0) return;  // the others take it
  // No worker at all: the command runs here, late but not lost.
  writeStderr("velquin-drasso-core: keine Aufgabe für einen Befehl; er läuft nach den anderen\n");
  while (!waiting_.empty()) {
    Json next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    handle_(next);
    lock.lock();
  }
}

void CommandRunner::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    idle_++;
    cv_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    idle_--;
    if (stop_) break;
    Json cmd = std::move(waiting_.front());
    waiting_.pop_front();
    cv_.notify_all();  // room for a waiting caller
    lock.unlock();
    // A command that fails is reported, and the worker goes on.
    runReported([&] { handle_(cmd); });
    lock.lock();
  }
  workers_--;
  cv_.notify_all();
}

void commandLoop(Core& core) {
  LineReader reader(readStdin);
  // Never destroyed: the process ends while long commands may still run.
  auto* runner = new CommandRunner([&core](const Json& cmd) { handle(core, cmd); });
  std::string line;
  for (;;) {
    LineReader::Result r = reader.next(line);
    if (r != LineReader::Result::kLine) break;
    Json cmd = jParse(line);
    if (cmd.is_discarded() || !cmd.is_object()) continue;
    runReported([&] { runner->run(std::move(cmd)); });
  }
  core.state.shutdown();
}

void setDrasso(Core& core, bool on, bool save) {
  State& st = core.state;
  Error failed;
  {
    std::lock_guard<std::mutex> sw(core.drassoMu);
    // Once the core is ending, its last act puts the setting back; nothing
    // may switch it on after that.
    if (on && st.quitting()) return;
    st.config().change([&](Config& c) {
      c.Drasso = on;
      return save;
    });
    if (on) {
      failed = core.sysProxy.enable(core.proxy.listenPort());
    } else {
      core.sysProxy.disable();
    }
  }
  if (failed) {
    JValue m = JValue::map();
    m.set("msg", "Netzwerk-Einstellung konnte nicht gesetzt werden: " + failed.message());
    st.emit("toast", std::move(m));
  }
  st.kick();
  st.emitState();
}

void forgetServer(Core& core) {
  core.state.config().change([](Config& c) {
    c.Server = nullptr;
    return true;
  });
  core.engine.resetSession();
  core.state.kick();
  core.state.emitState();
}

void handle(Core& core, const Json& cmd) {
  State& st = core.state;
  const Json* c = jField(cmd, "cmd");
  if (!c || !c->is_string()) return;
  const std::string name = c->get<std::string>();

  if (name == "mode") {
    std::string mode = jStr(cmd, "mode");
    if (mode != "main" && mode != "bond") return;
    st.config().change([&](Config& cfg) {
      cfg.PMode = mode;
      return true;
    });
    st.kick();
    st.emitState();
  } else if (name == "quit") {
    st.shutdown();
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
    st.emit("diag", std::move(m));
  } else if (name == "link") {
    std::string link = jStr(cmd, "name");
    bool on = jBool(cmd, "on");
    st.config().change([&](Config& cfg) {
      if (on)
        cfg.Off.erase(link);
      else
        cfg.Off[link] = true;
      return true;
    });
    st.kick();
  } else if (name == "drasso") {
    setDrasso(core, jBool(cmd, "on"), true);
  } else if (name == "quote") {
    core.cloud.hetznerQuote(jStr(cmd, "token"));
  } else if (name == "state") {
    st.emitState();
  } else if (name == "create") {
    core.cloud.hetznerCreate(jStr(cmd, "token"), jStr(cmd, "pick"), nullptr);
  } else if (name == "export") {
    exportCode(st);
  } else if (name == "import") {
    importCode(core.engine, jStr(cmd, "code"));
  } else if (name == "fixorder") {
    JValue m = JValue::map();
    m.set("ok", false);
    m.set("msg", kFixorderMsg);
    st.emit("fixorder", std::move(m));
  } else if (name == "speedtest") {
    // Its own worker already (CommandRunner).
    core.speed.run(false);
  } else if (name == "delete-server") {
    core.cloud.hetznerDelete();
  } else if (name == "forget-server") {
    forgetServer(core);
    JValue m = JValue::map();
    m.set("ok", true);
    st.emit("deleted", std::move(m));
  } else if (name == "update-server") {
    core.cloud.hetznerUpdate();
  }
}

}  // namespace vd
