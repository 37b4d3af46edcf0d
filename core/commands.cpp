#include "core/commands.h"

#include <mutex>

#include "core/base/thread.h"
#include "core/cloud/hetzner.h"
#include "core/cloud/sharecode.h"
#include "core/engine/engine.h"
#include "core/links/links.h"
#include "core/proxy/proxy.h"
#include "core/speed/speedtest.h"
#include "core/state/config.h"
#include "core/state/events.h"
#include "core/state/platform.h"
#include "core/state/process.h"
#include "core/sysproxy/sysproxy.h"

namespace vd {

namespace {

const char kFixorderMsg[] =
    "Unter Windows wählt Velquin Drasso die Leitungen selbst – hier ist nichts umzustellen.";

}  // namespace

void commandLoop() {
  LineReader reader(readStdin);
  std::string line;
  for (;;) {
    LineReader::Result r = reader.next(line);
    if (r != LineReader::Result::kLine) break;
    Json cmd = jParse(line);
    if (cmd.is_discarded() || !cmd.is_object()) continue;
    // One task per command; a task that cannot start drops its command.
    spawn([cmd = std::move(cmd)] { handle(cmd); }, kLargeStack);
  }
  shutdown();
}

void setDrasso(bool on, bool save) {
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    cfg.Drasso = on;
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
