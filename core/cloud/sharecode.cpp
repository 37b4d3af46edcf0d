/*
 * Turns the configured server into a share code and back, and runs the export and import commands
 * on top of that. encodeCode writes host, port, key and pin as a JSON record in URL-safe base64
 * behind the prefix. decodeCode accepts either base64 alphabet, with or without padding, and
 * rejects a record whose port, host, key or pin fails its check. importCode decodes first, then
 * probes, and only after both succeed stores the server and emits events; exportCode reads the
 * stored server.
 */
#include "core/cloud/sharecode.h"

#include "core/base/encoding.h"
#include "core/engine/engine.h"
#include "core/net/ipaddr.h"
#include "core/state/state.h"

namespace vd {

namespace {

const char kPrefix[] = "VD1-";
const char kNoPrefix[] = "Ein Drasso-Code fängt mit VD1- an.";
const char kIncomplete[] = "Dieser Drasso-Code ist unvollständig. Bitte komplett kopieren.";
const char kNoServer[] = "Noch kein Server eingerichtet.";
const char kNoAnswer[] = "Der Server antwortet nicht: ";
constexpr auto kProbeTimeout = std::chrono::seconds(12);

// Emits an "import" event that carries ok, and carries msg only on failure.
void importEvent(State& st, bool ok, const std::string& msg = std::string()) {
  JValue m = JValue::map();
  m.set("ok", ok);
  if (!ok) m.set("msg", msg);
  st.emit("import", std::move(m));
}

// A host name (letters, digits and hyphens in labels of at most 63, at most
// 253 in all) or an IP address.
bool validHost(const std::string& h) {
  // IP addresses are tried first, so an IPv6 address passes even though the label loop below would
  // reject its colons.
  if (parseIp(h)) return true;
  if (h.empty() || h.size() > 253) return false;
  // label counts the characters of the current label, and a hyphen is taken only when label is
  // above 0. For example "a.example:443" fails at ':' and "a..b" fails at the second dot.
  size_t label = 0;
  char prev = '.';
  for (char ch : h) {
    const bool alnum =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (ch == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (alnum || (ch == '-' && label > 0)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = ch;
  }
  // Rejects a last label that ends in a hyphen; a trailing dot passes, as in "a.", because prev is
  // then '.'.
  return prev != '-';
}

}  // namespace

std::string encodeCode(const Server& s) {
  JValue r = JValue::record();
  r.set("h", s.Host);
  r.set("p", s.Port);
  r.set("k", s.Key);
  r.set("c", s.Pin);
  // If encoding fails, the code holds an empty object, which decodeCode rejects because its host
  // is empty.
  std::string json = jsonEncode(r).value_or("{}");
  return kPrefix + base64Encode(toBytes(json), true, false);
}

Result<ServerPtr> decodeCode(const std::string& code) {
  std::string_view t = trimSpace(code);
  // The check is case-sensitive and needs all four prefix characters, so "VD1" and "vd1-..." both
  // get kNoPrefix.
  if (t.size() < 4 || t.substr(0, 4) != kPrefix) return {nullptr, errOther(kNoPrefix)};
  std::string_view rest = t.substr(4);
  while (!rest.empty() && rest.back() == '=') rest.remove_suffix(1);
  auto raw = base64Decode(rest, true, false);
  if (!raw) raw = base64Decode(rest, false, false);
  if (!raw) return {nullptr, errOther(kIncomplete)};
  Json j = jParse(toString(*raw));
  if (!j.is_object()) return {nullptr, errOther(kIncomplete)};

  auto s = std::make_shared<Server>();
  s->Host = jStr(j, "h");
  s->Key = jStr(j, "k");
  s->Pin = jStr(j, "c");
  const Json* p = jField(j, "p");
  // An absent or null port keeps the default, but a port that is present and is not an integer
  // from 0 to 65535 fails the whole code.
  if (p && !p->is_null()) {
    auto port = jInt(j, "p");
    if (!port || *port < 0 || *port > 65535) return {nullptr, errOther(kIncomplete)};
    s->Port = *port;
  }
  if (s->Port == 0) s->Port = 443;
  // Checked here, not only by the probe later: a key or pin that is not hex
  // or a host that is no address would otherwise surface as some other error.
  if (!validHost(s->Host) || !isHex64(s->Key) || !isHex64(s->Pin))
    return {nullptr, errOther(kIncomplete)};
  return {s, Error()};
}

void exportCode(State& st) {
  ServerPtr s = st.config().read([](const Config& c) { return c.Server; });
  if (!s) {
    JValue m = JValue::map();
    m.set("msg", kNoServer);
    st.emit("toast", std::move(m));
    return;
  }
  JValue m = JValue::map();
  m.set("code", encodeCode(*s));
  st.emit("code", std::move(m));
}

void importCode(Engine& engine, const std::string& code, const ServerProbe& probe) {
  State& st = engine.state();
  auto [s, err] = decodeCode(code);
  if (err) {
    importEvent(st, false, err.message());
    return;
  }
  // The probe gets kProbeTimeout, and its error text is appended to kNoAnswer; nothing is stored
  // in that case.
  if (Error e = probe ? probe(*s, kProbeTimeout) : probeServer(*s, kProbeTimeout)) {
    importEvent(st, false, kNoAnswer + e.message());
    return;
  }
  // A copy, not the binding itself: clang's fuzz build does not capture those.
  st.config().change([server = s](Config& c) {
    c.Server = server;
    return true;
  });
  // The import event goes out before the full state event, so a listener sees the outcome first.
  engine.resetSession();
  st.kick();
  importEvent(st, true);
  st.emitState();
}

}  // namespace vd
