/*
 * Maps command objects from standard input to core calls through a fixed name table whose rows
 * also say where each command runs. commandLoop parses lines and passes objects to
 * CommandRunner::run, which calls the handler at once for short commands and queues long ones for
 * workers that share one mutex, condition variable and queue. Workers start only when queued
 * commands outnumber idle ones, up to kLongWorkers; when none can start, the caller drains the
 * queue itself.
 */
#include "core/commands.h"

#include "core/base/release.h"
#include "core/cloud/sharecode.h"
#include "core/core.h"
#include "core/links/links.h"
#include "core/state/platform.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"

namespace vd {

namespace {

const char kFixorderMsg[] =
    "Unter " VD_PLATFORM
    " wählt Velquin Drasso die Leitungen selbst – hier ist nichts umzustellen.";

// Where a command runs: in order on the reading task, or on one of the
// workers when it may take long (cloud calls, the import probe, the speed
// test).
enum class Runs { kInOrder, kOnWorker };

struct Command {
  const char* name;
  Runs runs;
  void (*run)(Core& core, const Json& cmd);
};

void setMode(Core& core, const Json& cmd) {
  std::string mode = jStr(cmd, "mode");
  // Any other value, or none, changes nothing and emits nothing.
  if (mode != "main" && mode != "bond") return;
  core.state.config().change([&](Config& cfg) {
    cfg.PMode = mode;
    return true;
  });
  core.state.kick();
  core.state.emitState();
}

void sendDiag(Core& core, const Json&) {
  std::vector<IfaceDiag> rows = diagIfaces();
  JValue m = JValue::map();
  if (rows.empty()) {
    // With no interfaces the answer carries null, not an empty array.
    m.set("ifaces", nullptr);
  } else {
    JValue a = JValue::array();
    for (const auto& r : rows) a.push(r.toJson());
    m.set("ifaces", std::move(a));
  }
  core.state.emit("diag", std::move(m));
}

void setLink(Core& core, const Json& cmd) {
  std::string link = jStr(cmd, "name");
  bool on = jBool(cmd, "on");
  core.state.config().change([&](Config& cfg) {
    // Off lists only switched-off links, so switching one on erases its entry.
    if (on) cfg.Off.erase(link);
    else cfg.Off[link] = true;
    return true;
  });
  core.state.kick();
}

void answerFixorder(Core& core, const Json&) {
  JValue m = JValue::map();
  m.set("ok", false);
  m.set("msg", kFixorderMsg);
  core.state.emit("fixorder", std::move(m));
}

void forgetAndAnswer(Core& core, const Json&) {
  forgetServer(core);
  JValue m = JValue::map();
  m.set("ok", true);
  core.state.emit("deleted", std::move(m));
}

// Every command the core knows; a line naming none of them is ignored.
constexpr Command kCommands[] = {
    {"mode", Runs::kInOrder, setMode},
    {"quit", Runs::kInOrder, [](Core& core, const Json&) { core.state.shutdown(); }},
    {"diag", Runs::kInOrder, sendDiag},
    {"link", Runs::kInOrder, setLink},
    {"drasso", Runs::kInOrder,
     [](Core& core, const Json& cmd) {
       core.feature.setDrasso({.on = jBool(cmd, "on"), .save = true});
     }},
    {"quote", Runs::kOnWorker,
     [](Core& core, const Json& cmd) { core.cloud.hetznerQuote(jStr(cmd, "token")); }},
    {"state", Runs::kInOrder, [](Core& core, const Json&) { core.state.emitState(); }},
    {"create", Runs::kOnWorker,
     [](Core& core, const Json& cmd) {
       core.cloud.hetznerCreate(jStr(cmd, "token"), jStr(cmd, "pick"), nullptr);
     }},
    {"export", Runs::kInOrder, [](Core& core, const Json&) { exportCode(core.state); }},
    {"import", Runs::kOnWorker,
     [](Core& core, const Json& cmd) { importCode(core.engine, jStr(cmd, "code")); }},
    {"fixorder", Runs::kInOrder, answerFixorder},
    {"speedtest", Runs::kOnWorker, [](Core& core, const Json&) { core.speed.run(false); }},
    {"delete-server", Runs::kOnWorker, [](Core& core, const Json&) { core.cloud.hetznerDelete(); }},
    {"forget-server", Runs::kInOrder, forgetAndAnswer},
    {"update-server", Runs::kOnWorker, [](Core& core, const Json&) { core.cloud.hetznerUpdate(); }},
};

// Scans the table in order; a missing or non-string cmd field, or an unknown name, gives null.
const Command* findCommand(const Json& cmd) {
  const Json* c = jField(cmd, "cmd");
  if (!c || !c->is_string()) return nullptr;
  const std::string& name = c->get_ref<const std::string&>();
  for (const Command& row : kCommands)
    if (name == row.name) return &row;
  return nullptr;
}

}  // namespace

CommandRunner::CommandRunner(Handler handle, Spawner spawner)
    : handle_(std::move(handle)),
      spawn_(spawner ? std::move(spawner)
                     : [](std::function<void()> fn) { return spawn(std::move(fn), kLargeStack); }) {
}

// Queued commands are dropped, callers blocked in run on a full queue return, and the loop waits
// until every started worker has left, including one still inside the handler.
CommandRunner::~CommandRunner() {
  MutexLock lock(mu_);
  stop_ = true;
  waiting_.clear();
  cv_.notifyAll();
  while (workers_ != 0) cv_.wait(lock);
}

// Unknown commands count as short, so run hands them to the handler, which ignores them.
bool CommandRunner::isLong(const Json& cmd) {
  const Command* c = findCommand(cmd);
  return c && c->runs == Runs::kOnWorker;
}

void CommandRunner::run(Json cmd) {
  if (!isLong(cmd)) {
    handle_(cmd);
    return;
  }
  MutexLock lock(mu_);
  while (!stop_ && waiting_.size() >= kMaxWaiting) cv_.wait(lock);
  if (stop_) return;
  waiting_.push_back(std::move(cmd));
  // No new worker starts when idle ones can take every queued command (for example, idle_ 1 with
  // one queued), or when kLongWorkers are already started.
  if (waiting_.size() <= idle_ || workers_ >= kLongWorkers) {
    cv_.notifyAll();
    return;
  }
  // The worker is counted before the lock is dropped, so a concurrent run cannot start more than
  // kLongWorkers.
  workers_++;
  lock.unlock();
  // The worker captures this; the destructor waits for workers_ to reach zero, so the runner
  // outlives every worker.
  if (spawn_([this] { worker(); })) return;
  lock.lock();
  workers_--;
  cv_.notifyAll();
  if (workers_ > 0) return;  // the others take it
  // No worker at all: the command runs here, late but not lost.
  writeStderr("velquin-drasso-core: keine Aufgabe für einen Befehl; er läuft nach den anderen\n");
  // The caller also runs commands that others queued, releasing the lock for each so that other
  // callers are not held up.
  while (!waiting_.empty()) {
    Json next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    handle_(next);
    lock.lock();
  }
}

void CommandRunner::worker() {
  MutexLock lock(mu_);
  for (;;) {
    // idle_ counts the workers waiting here, which lets run decide whether a new one is needed.
    idle_++;
    while (!stop_ && waiting_.empty()) cv_.wait(lock);
    idle_--;
    if (stop_) break;
    Json cmd = std::move(waiting_.front());
    waiting_.pop_front();
    cv_.notifyAll();  // room for a waiting caller
    lock.unlock();
    // A command that fails is reported, and the worker goes on.
    runReported([&] { handle_(cmd); });
    lock.lock();
  }
  // This lets the destructor see workers_ reach zero.
  workers_--;
  cv_.notifyAll();
}

void commandLoop(Core& core) {
  LineReader reader(readStdin);
  // Never destroyed: the process ends while long commands may still run.
  auto* runner = new CommandRunner([&core](const Json& cmd) { handle(core, cmd); });
  std::string line;
  for (;;) {
    LineReader::Result r = reader.next(line);
    // Reading stops at the end of input or at a line the reader rejects.
    if (r != LineReader::Result::kLine) break;
    Json cmd = jParse(line);
    if (cmd.is_discarded() || !cmd.is_object()) continue;
    runReported([&] { runner->run(std::move(cmd)); });
  }
  core.state.shutdown();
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
  if (const Command* c = findCommand(cmd)) c->run(core, cmd);
}

}  // namespace vd
