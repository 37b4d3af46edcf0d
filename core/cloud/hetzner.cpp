#include "core/cloud/hetzner.h"

#include <algorithm>
#include <atomic>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/release.h"
#include "core/base/test_seams.h"
#include "core/cloud/cloudinit.h"
#include "core/cloud/token.h"
#include "core/engine/engine.h"
#include "core/state/platform.h"
#include "core/state/state.h"
#include "core/sync/mutex.h"

namespace vd {

namespace {

using std::chrono::seconds;

const char kCertFailed[] = "Zertifikat konnte nicht erstellt werden.";
const char kNotOwn[] = "Kein eigener Hetzner-Server eingerichtet.";
const char kNoToken[] = "Das Hetzner-Token fehlt. Bitte den Server direkt bei Hetzner löschen.";
const char kStaleKept[] =
    "Ein unfertiger Server von vorhin konnte bei Hetzner nicht gelöscht werden: ";

const char kStepPrices[] = "Preise werden geprüft …";
const char kStepCreate[] = "Server wird bei Hetzner angelegt …";
const char kStepBoot[] = "Server startet …";
const char kStepInstall[] = "Velquin-Drasso-Server wird installiert …";
const char kStepOldServer[] = "Alter Server wird gelöscht …";

constexpr int kPolls = 90;
constexpr auto kPollPause = seconds(2);
constexpr auto kProbePause = seconds(4);
constexpr auto kProbeTimeout = seconds(8);

std::string serverPath(int64_t id) { return "/servers/" + std::to_string(id); }

HzResult deleteServer(const ProvisionEnv& env, const std::string& token, int64_t id) {
  return env.api(token, "DELETE", serverPath(id), nullptr, nullptr);
}

int64_t storedPort() { return testSeams().serverPort.value_or(443); }

// The install wait's percentage after s seconds.
int installPct(double s) { return std::min(95, static_cast<int>(s / 3) + 40); }

JValue createBody(const std::string& name, const Option& offer, std::string userData) {
  JValue labels = JValue::map();
  labels.set("velquin-drasso", "1");
  JValue net = JValue::map();
  net.set("enable_ipv4", true);
  net.set("enable_ipv6", true);
  JValue b = JValue::map();
  b.set("name", name);
  b.set("server_type", offer.Type);
  b.set("location", offer.Location);
  b.set("image", "ubuntu-24.04");
  b.set("user_data", std::move(userData));
  b.set("labels", std::move(labels));
  b.set("public_net", std::move(net));
  b.set("start_after_create", true);
  return b;
}

// The address of a running server, or empty while it has none.
std::string runningAddress(const ProvisionEnv& env, const std::string& token, int64_t id) {
  Json reply;
  if (env.api(token, "GET", serverPath(id), nullptr, &reply)) return std::string();
  const Json* s = jObj(reply, "server");
  if (!s || jStr(*s, "status") != "running") return std::string();
  const Json* net = jObj(*s, "public_net");
  const Json* v4 = net ? jObj(*net, "ipv4") : nullptr;
  return v4 ? jStr(*v4, "ip") : std::string();
}

}  // namespace

ProvisionEnv ProvisionEnv::real(const State& st) {
  ProvisionEnv env;
  env.api = [](const std::string& token, const std::string& method, const std::string& path,
               const JValue* body, Json* reply) { return hz(token, method, path, body, reply); };
  env.makeCert = [] { return tlsutil::MakeCert(); };
  env.probe = [](const Server& s, Clock::duration t) { return probeServer(s, t); };
  env.now = [] { return Clock::now(); };
  env.sleep = [quit = st.quit()](Clock::duration d) { return !quit->waitFor(d); };
  // Tests of a server that never answers need not wait the whole time.
  if (const auto& wait = testSeams().installWait) env.installWait = *wait;
  return env;
}

// Lets one operation at a time run: the ones that find another at work are
// refused.
class Provisioning::OneAtATime {
 public:
  explicit OneAtATime(std::atomic<bool>& busy) : busy_(busy), ok_(!busy.exchange(true)) {}
  ~OneAtATime() {
    if (ok_) busy_.store(false);
  }
  OneAtATime(const OneAtATime&) = delete;
  OneAtATime& operator=(const OneAtATime&) = delete;
  bool ok() const { return ok_; }

 private:
  std::atomic<bool>& busy_;
  const bool ok_;
};

Provisioning::Provisioning(Engine& engine, ProvisionEnv env)
    : engine_(engine), st_(engine.state()), env_(std::move(env)) {}

void Provisioning::setupError(const std::string& text) {
  JValue m = JValue::map();
  m.set("error", text);
  st_.emit("setup", std::move(m));
}

void Provisioning::progress(int pct, const char* step) {
  JValue m = JValue::map();
  m.set("pct", pct);
  m.set("step", step);
  st_.emit("setup", std::move(m));
}

void Provisioning::deletedEvent(bool ok, const std::string& msg) {
  JValue m = JValue::map();
  m.set("ok", ok);
  if (!ok) m.set("msg", msg);
  st_.emit("deleted", std::move(m));
}

void Provisioning::setPending(int64_t id) {
  st_.config().change([id](Config& c) {
    c.Pending = id;
    return true;
  });
}

// Clears Pending when it still names id.
void Provisioning::clearPending(int64_t id) {
  st_.config().change([id](Config& c) {
    if (c.Pending != id) return false;
    c.Pending = 0;
    return true;
  });
}

// A server left pending by an earlier run is deleted before a new one is
// made, so its id is never overwritten. False (with the error sent) when it
// could not be deleted.
bool Provisioning::dropStalePending(const std::string& token) {
  int64_t stale = st_.config().read([](const Config& c) { return c.Pending; });
  if (stale == 0) return true;
  // The stored token is the one that made it.
  std::string tok = secretGet(st_.dataDir());
  if (tok.empty()) tok = token;
  HzResult r = deleteServer(env_, tok, stale);
  if (!r.gone()) {
    setupError(kStaleKept + r.message());
    return false;
  }
  clearPending(stale);
  return true;
}

// The failure path once the server exists: it is deleted again, and Pending
// is cleared only when the provider confirms that.
void Provisioning::abortCreate(const std::string& token, int64_t id, const std::string& textDeleted,
                               const std::string& textKept) {
  if (deleteServer(env_, token, id).gone()) {
    clearPending(id);
    setupError(textDeleted);
  } else {
    setupError(textKept);
  }
}

// A creation under way: what its steps have made so far.
struct Provisioning::Creation {
  std::string token;
  std::string type, location;
  Option offer;
  tlsutil::Cert cert;
  std::string serverKey;
  std::string name;
  int64_t id = 0;  // at the provider, once created
  ServerPtr server;
};

void Provisioning::runCreate(const std::string& token, const std::string& pick,
                             const ServerPtr& old) {
  Creation c;
  if (!readInput(c, token, pick) || !chooseOffer(c) || !makeKeys(c)) return;
  progress(10, kStepCreate);
  if (!createServer(c)) return;
  // From here on the server exists at the provider: a failure deletes it.
  switch (awaitAddress(c)) {
    case Wait::kQuitting: return;
    case Wait::kTimeUp: abortCreate(c.token, c.id, kHzBootFailed, kHzBootFailed); return;
    case Wait::kDone: break;
  }
  switch (awaitAnswer(c)) {
    case Wait::kQuitting: return;
    case Wait::kTimeUp: abortCreate(c.token, c.id, kHzNoAnswerDeleted, kHzNoAnswerKept); return;
    case Wait::kDone: break;
  }
  takeNewServer(c, old);
}

// The token, typed or stored, and the offer's type and location from the pick.
bool Provisioning::readInput(Creation& c, const std::string& token, const std::string& pick) {
  c.token = std::string(trimSpace(token));
  if (c.token.empty()) c.token = secretGet(st_.dataDir());
  size_t at = pick.find('@');
  if (c.token.empty() || at == std::string::npos) {
    setupError(kHzNeedInput);
    return false;
  }
  c.type = pick.substr(0, at);
  c.location = pick.substr(at + 1);
  return true;
}

// The picked offer among the current ones (the last, when several match).
bool Provisioning::chooseOffer(Creation& c) {
  progress(4, kStepPrices);
  auto [offers, err] = options(env_.api, c.token);
  if (err) {
    setupError(err.message());
    return false;
  }
  const Option* offer = nullptr;
  for (const auto& o : offers)
    if (o.Type == c.type && o.Location == c.location) offer = &o;
  if (!offer) {
    setupError(kHzNoSuchOffer);
    return false;
  }
  c.offer = *offer;
  return true;
}

// The server's certificate, its tunnel key and its name.
bool Provisioning::makeKeys(Creation& c) {
  auto [cert, certErr] = env_.makeCert();
  uint8_t key[32], nameBytes[3];
  if (certErr || cert.pin.empty() || !randomBytes(key, sizeof key) ||
      !randomBytes(nameBytes, sizeof nameBytes)) {
    setupError(kCertFailed);
    return false;
  }
  c.cert = std::move(cert);
  c.serverKey = hexEncode(key, sizeof key);
  secureZero(key, sizeof key);
  c.name = "velquin-drasso-" + hexEncode(nameBytes, sizeof nameBytes);
  return true;
}

// The create call; its server is pending from then on, and the token that
// made it is stored.
bool Provisioning::createServer(Creation& c) {
  if (!dropStalePending(c.token)) return false;
  JValue body = createBody(c.name, c.offer,
                           cloudInit(c.offer.Arch, c.cert.certPem, c.cert.keyPem, c.serverKey));
  Json reply;
  if (HzResult r = env_.api(c.token, "POST", "/servers", &body, &reply)) {
    setupError(r.message());
    return false;
  }
  const Json* created = jObj(reply, "server");
  c.id = created ? jInt(*created, "id").value_or(0) : 0;
  if (c.id <= 0) {
    setupError(kHzOddReply);
    return false;
  }
  MutexLock lock(tokenMu_);
  // Without the stored token the clean-up cannot delete a server left
  // pending; the creation goes on all the same.
  logFailure("Hetzner-Token nicht gespeichert", secretSet(st_.dataDir(), c.token));
  setPending(c.id);
  return true;
}

// The boot wait: status polls until the server runs with an address, which
// makes the new server's record.
Provisioning::Wait Provisioning::awaitAddress(Creation& c) {
  std::string ip;
  for (int n = 0; n < kPolls; n++) {
    ip = runningAddress(env_, c.token, c.id);
    progress(n / 3 + 12, kStepBoot);
    if (!ip.empty()) break;
    if (!env_.sleep(kPollPause)) return Wait::kQuitting;
  }
  if (ip.empty()) return Wait::kTimeUp;

  auto s = std::make_shared<Server>();
  s->Host = ip;
  s->Port = storedPort();
  s->Key = c.serverKey;
  s->Pin = c.cert.pin;
  HzInfo info;
  info.ID = c.id;
  info.Type = c.offer.Type;
  info.Location = c.offer.Location;
  info.City = c.offer.City;
  info.EurMonth = c.offer.Total;
  info.Arch = c.offer.Arch;
  info.Build = kServerBuild;
  s->Hetzner = info;
  c.server = std::move(s);
  return Wait::kDone;
}

// The install wait: probes until the new server answers with its key.
Provisioning::Wait Provisioning::awaitAnswer(const Creation& c) {
  const Clock::time_point start = env_.now();
  for (;;) {
    double secs = std::chrono::duration<double>(env_.now() - start).count();
    if (secs > std::chrono::duration<double>(env_.installWait).count()) return Wait::kTimeUp;
    progress(installPct(secs), kStepInstall);
    const Error probeFailed = env_.probe(*c.server, kProbeTimeout);
    if (!probeFailed) return Wait::kDone;
    if (!env_.sleep(kProbePause)) return Wait::kQuitting;
  }
}

// The new server in the configuration, the old one deleted at the provider,
// and the tunnels moved over.
void Provisioning::takeNewServer(const Creation& c, const ServerPtr& old) {
  st_.config().change([&](Config& cfg) {
    cfg.Server = c.server;
    cfg.Pending = 0;
    return true;
  });
  if (old && old->Hetzner) {
    progress(98, kStepOldServer);
    // An old server that stays at the provider is left for the clean-up.
    if (!deleteServer(env_, c.token, old->Hetzner->ID).gone()) {
      MutexLock lock(tokenMu_);
      setPending(old->Hetzner->ID);
    }
  }
  engine_.resetSession();
  st_.kick();
  JValue m = JValue::map();
  m.set("done", true);
  st_.emit("setup", std::move(m));
  st_.emitState();
}

void Provisioning::hetznerQuote(const std::string& token) {
  auto [offers, err] = options(env_.api, token);
  JValue m = JValue::map();
  if (err) {
    m.set("ok", false);
    m.set("msg", err.message());
  } else {
    JValue list = JValue::array();
    for (const auto& o : offers) list.push(o.toJson());
    m.set("ok", true);
    m.set("options", std::move(list));
  }
  st_.emit("quote", std::move(m));
}

void Provisioning::hetznerCreate(const std::string& token, const std::string& pick, ServerPtr old) {
  OneAtATime guard(busy_);
  if (!guard.ok()) {
    setupError(kHzBusy);
    return;
  }
  runCreate(token, pick, old);
}

void Provisioning::hetznerUpdate() {
  OneAtATime guard(busy_);
  if (!guard.ok()) {
    setupError(kHzBusy);
    return;
  }
  ServerPtr s = st_.config().read([](const Config& c) { return c.Server; });
  if (!s || !s->Hetzner) {
    setupError(kNotOwn);
    return;
  }
  runCreate("", s->Hetzner->Type + "@" + s->Hetzner->Location, s);
}

void Provisioning::hetznerDelete() {
  ServerPtr s = st_.config().read([](const Config& c) { return c.Server; });
  if (!s) {
    deletedEvent(true);
    return;
  }
  if (s->Hetzner) {
    std::string tok = secretGet(st_.dataDir());
    if (tok.empty()) {
      deletedEvent(false, kNoToken);
      return;
    }
    HzResult r = deleteServer(env_, tok, s->Hetzner->ID);
    if (!r.gone()) {
      deletedEvent(false, r.message());
      return;
    }
    MutexLock tokenLock(tokenMu_);
    bool pending = st_.config().read([](const Config& c) { return c.Pending != 0; });
    if (!pending) logFailure("Hetzner-Token nicht gelöscht", secretDel(st_.dataDir()));
  }
  // Forget it unless another server took its place meanwhile.
  bool same = false;
  st_.config().change([&](Config& c) {
    same = c.Server == s;
    if (same) c.Server = nullptr;
    return same;
  });
  if (same) {
    engine_.resetSession();
    st_.kick();
    st_.emitState();
  }
  deletedEvent(true);
}

void Provisioning::cleanupPending() {
  // A provisioning that runs already deals with Pending itself.
  OneAtATime guard(busy_);
  if (!guard.ok()) return;
  int64_t id = st_.config().read([](const Config& c) { return c.Pending; });
  if (id == 0) return;
  std::string tok = secretGet(st_.dataDir());
  if (tok.empty()) {
    // Forgetting it would leave a server that bills unseen: it stays
    // pending (the next creation with a token deletes it first), and the
    // user hears of it at every start.
    JValue m = JValue::map();
    m.set("msg", pendingWithoutTokenText(id));
    st_.emit("toast", std::move(m));
    return;
  }
  if (!deleteServer(env_, tok, id).gone()) return;
  clearPending(id);
}

std::string pendingWithoutTokenText(int64_t id) {
  return "Bei Hetzner läuft noch ein unfertiger Velquin-Drasso-Server (Nummer " +
         std::to_string(id) +
         "), der Kosten verursacht. Zum Löschen fehlt das Hetzner-Token: Richte mit deinem Token "
         "einen neuen Server ein – dabei wird er gelöscht – oder lösche ihn direkt bei Hetzner.";
}

}  // namespace vd
