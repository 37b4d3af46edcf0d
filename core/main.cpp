// velquin-drasso-core: the core engine. All networking, provisioning and
// measurement; driven by JSON command lines on standard input, reporting JSON
// event lines on standard output.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/files.h"
#include "core/base/test_seams.h"
#include "core/cloud/hetzner_api.h"
#include "core/commands.h"
#include "core/core.h"
#include "core/engine/stats.h"
#include "core/flags.h"
#include "core/selftest.h"
#include "core/state/datadir.h"
#include "core/state/platform.h"
#include "core/sync/thread.h"
#include "core/sysproxy/sysproxy.h"

namespace vd {
namespace {

// How long the end waits for event lines that the reader has not taken yet.
constexpr auto kLastLinesWait = std::chrono::milliseconds(250);

std::string defaultDataDir() {
  std::string base = getEnv("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = getEnv("HOME");
    if (home.empty()) return "Velquin Drasso";
    base = joinPath(home, ".config");
  }
  return joinPath(base, "Velquin Drasso");
}

// The data directory, created when missing. A folder that someone else
// controls is refused: the core then runs without reading or writing files,
// and says so.
DataDir setUpDataDir(const std::string& flagDir) {
  DataDir dir = openDataDir(flagDir.empty() ? defaultDataDir() : flagDir);
  if (!dir.problem.empty()) writeStderr("velquin-drasso-core: " + dir.problem + "\n");
  return dir;
}

// A core without one of its long-lived tasks cannot do its work (without
// the command loop it would not even read its input): it says so and ends,
// with the desktop setting put back, and the shell may start a new one.
[[noreturn]] void endWithoutTask(Core& core) {
  JValue m = JValue::map();
  m.set("msg",
        "Der Velquin-Drasso-Kern konnte nicht alle seine Teile starten (das System gibt "
        "keinen Thread mehr her) und endet.");
  core.state.emit("fatal", std::move(m));
  core.feature.putDesktopBack();
  core.state.events().finish(kLastLinesWait);
  exitNow(1);
}

void startTask(Core& core, std::function<void()> fn) {
  if (!spawn(std::move(fn), kLargeStack)) endWithoutTask(core);
}

[[noreturn]] void normalRun(const DataDir& dir) {
  const Folder& dataDir = dir.folder;
  // Held until the process ends, so that a restore run started meanwhile
  // leaves this core's setting alone. Still held after the wait, it belongs
  // to another core of this data directory: two would undo each other's
  // switch of the desktop setting.
  std::unique_ptr<CoreLock> lock = CoreLock::take(dataDir, CoreLock::kStartWait);
  if (!lock) {
    writeStderr(
        "velquin-drasso-core: Für diesen Datenordner läuft schon ein Velquin-Drasso-Kern; "
        "dieser zweite endet.\n");
    exitNow(1);
  }
  recoverSelfTest(dataDir);
  SessionId sid{};
  if (!randomBytes(sid.data(), sid.size())) {
    // A session id that is not random could join another core's session.
    writeStderr("velquin-drasso-core: keine Zufallszahlen für die Sitzung\n");
    exitNow(1);
  }
  // Never destroyed: the process ends with exitNow while its tasks run.
  Core core(dataDir, sid);
  State& st = core.state;
  // What an earlier run left switched (its marker says so) goes back first.
  core.feature.putDesktopBack();
  // Before the first state event: the page shows the reason with it. A
  // folder read but not saved in is no failure, yet the user must see it:
  // "stay" keeps the toast on screen until it is closed.
  if (!dir.problem.empty()) {
    JValue m = JValue::map();
    m.set("msg", dir.problem);
    if (dir.readOnly) m.set("stay", true);
    st.emit(dir.readOnly ? "toast" : "fatal", std::move(m));
  }
  st.config().load();
  st.lastTest().load();
  if (!startSignalWatcher([&st] { st.shutdown(); })) endWithoutTask(core);

  if (Error e = core.proxy.start()) {
    JValue m = JValue::map();
    m.set("msg", "Der lokale Velquin-Drasso-Dienst konnte nicht starten: " + e.message());
    st.emit("fatal", std::move(m));
  }

  startTask(core, [&core] { core.cloud.cleanupPending(); });
  startTask(core, [&core] { core.engine.linkManager(); });
  startTask(core, [&core] { statsLoop(core.engine); });
  startTask(core, [&core] { core.speed.autoTester(); });

  bool on = st.config().read([](const Config& c) { return c.Drasso; });
  if (on) core.feature.setDrasso({.on = true, .save = false});
  st.emitState();

  startTask(core, [&core] { commandLoop(core); });
  st.quit()->wait();
  // After a switch still under way; none switches on after this.
  core.feature.putDesktopBack();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Lines that wait for a reader get a little longer; one that stopped
  // reading holds up the end no further. No half line reaches the shell, and
  // the process ends without static destructors while tasks run.
  st.events().finish(kLastLinesWait);
  exitNow(0);
}

}  // namespace
}  // namespace vd

int main(int argc, char** argv) {
  using namespace vd;
  // Before any thread exists, so every thread inherits the blocked signals.
  prepareSignals();
  raiseFileLimit();
  // The test seams are read here once, before any thread asks for them.
  testSeams();
  // The HTTP library's set-up is not safe once threads run.
  hetznerInit();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagParse fp = parseFlags(args);
  if (fp.exitCode >= 0) {
    writeStderr(fp.message);
    exitNow(fp.exitCode);
  }

  const DataDir dir = setUpDataDir(fp.flags.dir);
  const Folder& dataDir = dir.folder;
  if (fp.flags.selftest) {
    selfTest(dataDir);
    exitNow(0);
  }
  if (fp.flags.restore) {
    recoverSelfTest(dataDir);
    restoreSystemProxy(dataDir);
    exitNow(0);
  }
  normalRun(dir);
}
