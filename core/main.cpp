// velquin-drasso-core: the core engine. All networking, provisioning and
// measurement; driven by JSON command lines on standard input, reporting JSON
// event lines on standard output.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/files.h"
#include "core/base/thread.h"
#include "core/cloud/hetzner.h"
#include "core/commands.h"
#include "core/engine/engine.h"
#include "core/flags.h"
#include "core/proxy/proxy.h"
#include "core/selftest.h"
#include "core/speed/speedtest.h"
#include "core/state/config.h"
#include "core/state/events.h"
#include "core/state/lasttest.h"
#include "core/state/platform.h"
#include "core/state/process.h"
#include "core/sysproxy/sysproxy.h"

namespace vd {
namespace {

std::string defaultDataDir() {
  std::string base = getEnv("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = getEnv("HOME");
    if (home.empty()) return "Velquin Drasso";
    base = joinPath(home, ".config");
  }
  return joinPath(base, "Velquin Drasso");
}

// Sets dataDir, creating the folder. A folder that is unsafe to keep secrets
// in is refused: the core then runs without reading or writing files.
void setUpDataDir(const std::string& flagDir) {
  std::string dir = flagDir.empty() ? defaultDataDir() : flagDir;
  makeDirs(dir, 0700);
  if (Error e = checkPrivateDir(dir)) {
    writeStderr("velquin-drasso-core: Datenordner wird nicht benutzt: " + e.message() + "\n");
    dataDir.clear();
    return;
  }
  dataDir = dir;
}

[[noreturn]] void finish() {
  // No half line may reach the shell, and no task may race static destructors.
  lockEventsForExit();
  exitNow(0);
}

[[noreturn]] void normalRun() {
  holdCoreLock();
  recoverSelfTest();
  if (hasSavedProxy()) disableSystemProxy();
  loadCfg();
  randomBytes(sessionID.data(), sessionID.size());
  loadLast();
  startSignalWatcher([] { shutdown(); });

  if (Error e = startProxy()) {
    JValue m = JValue::map();
    m.set("msg", "Der lokale Velquin-Drasso-Dienst konnte nicht starten: " + e.message());
    emit("fatal", std::move(m));
  }

  spawn(cleanupPending, kLargeStack);
  spawn(linkManager, kLargeStack);
  spawn(statsLoop, kLargeStack);
  spawn(autoTester, kLargeStack);

  bool on;
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    on = cfg.Drasso;
  }
  if (on) setDrasso(true, false);
  emitState();

  spawn(commandLoop, kLargeStack);
  quitCh->wait();
  disableSystemProxy();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  finish();
}

}  // namespace
}  // namespace vd

int main(int argc, char** argv) {
  using namespace vd;
  // Before any thread exists, so every thread inherits the blocked signals.
  prepareSignals();
  raiseFileLimit();
  // The HTTP library's set-up is not safe once threads run.
  hetznerInit();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagParse fp = parseFlags(args);
  if (fp.exitCode >= 0) {
    writeStderr(fp.message);
    exitNow(fp.exitCode);
  }

  setUpDataDir(fp.flags.dir);
  if (fp.flags.selftest) {
    selfTest();
    exitNow(0);
  }
  if (fp.flags.restore) {
    recoverSelfTest();
    restoreSystemProxy();
    exitNow(0);
  }
  normalRun();
}
