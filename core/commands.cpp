#include "core/commands.h"

#include <mutex>

#include "core/base/thread.h"
#include "core/cloud/sharecode.h"
#include "core/core.h"
#include "core/links/links.h"
#include "core/state/platform.h"

namespace vd {

namespace {

const char kFixorderMsg[] =
    "Unter Windows wählt Velquin Drasso die Leitungen selbst – hier ist nichts umzustellen.";

}  // namespace

void commandLoop(Core& core) {
  LineReader reader(readStdin);
  std::string line;
  for (;;) {
    LineReader::Result r = reader.next(line);
    if (r != LineReader::Result::kLine) break;
    Json cmd = jParse(line);
    if (cmd.is_discarded() || !cmd.is_object()) continue;
    // One task per command; a task that cannot start drops its command.
    spawn([&core, cmd = std::move(cmd)] { handle(core, cmd); }, kLargeStack);
  }
  core.state.shutdown();
}

void setDrasso(Core& core, bool on, bool save) {
  State& st = core.state;
  st.config().change([&](Config& c) {
    c.Drasso = on;
    return save;
  });
  if (on) {
    if (Error e = core.sysProxy.enable(core.proxy.listenPort())) {
      JValue m = JValue::map();
      m.set("msg", "Netzwerk-Einstellung konnte nicht gesetzt werden: " + e.message());
      st.emit("toast", std::move(m));
    }
  } else {
    core.sysProxy.disable();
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
    spawn([&core] { core.speed.run(false); }, kLargeStack);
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
