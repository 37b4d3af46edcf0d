#include "core/cloud/hetzner.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/release.h"
#include "core/base/test_seams.h"
#include "core/cloud/cloudinit.h"
#include "core/cloud/token.h"
#include "core/engine/engine.h"
#include "core/state/platform.h"
#include "core/state/state.h"

namespace vd {

namespace {

using std::chrono::seconds;

const char kCertFailed[] = "Zertifikat konnte nicht erstellt werden.";
const char kNotOwn[] = "Kein eigener Hetzner-Server eingerichtet.";
const char kNoToken[] = "Das Hetzner-Token fehlt. Bitte den Server direkt bei Hetzner löschen.";
const char kStaleKept[] = "Ein unfertiger Server von vorhin konnte bei Hetzner nicht gelöscht werden: ";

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
  if (testSeams().installWait) env.installWait = *testSeams().installWait;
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
void Provisioning::abortCreate(const std::string& token, int64_t id,
                               const std::string& textDeleted, const std::string& textKept) {
  if (deleteServer(env_, token, id).gone()) {
    clearPending(id);
    setupError(textDeleted);
  } else {
    setupError(textKept);
  }
}

void Provisioning::runCreate(const std::string& token, const std::string& pick,
                             const ServerPtr& old) {
  const ProvisionEnv& env = env_;
  std::string tok(trimSpace(token));
  if (tok.empty()) tok = secretGet(st_.dataDir());
  size_t at = pick.find('@');
  if (tok.empty() || at == std::string::npos) {
    setupError(kHzNeedInput);
    return;
  }
  const std::string type = pick.substr(0, at), location = pick.substr(at + 1);

  progress(4, kStepPrices);
  auto [offers, err] = options(env.api, tok);
  if (err) {
    setupError(err.message());
    return;
  }
  const Option* offer = nullptr;
  for (const auto& o : offers)
    if (o.Type == type && o.Location == location) offer = &o;
  if (!offer) {
    setupError(kHzNoSuchOffer);
    return;
  }

  auto [cert, certErr] = env.makeCert();
  uint8_t key[32], nameBytes[3];
  if (certErr || cert.pin.empty() || !randomBytes(key, sizeof key) ||
      !randomBytes(nameBytes, sizeof nameBytes)) {
    setupError(kCertFailed);
    return;
  }
  const std::string serverKey = hexEncode(key, sizeof key);
  secureZero(key, sizeof key);
  const std::string name = "velquin-drasso-" + hexEncode(nameBytes, sizeof nameBytes);

  progress(10, kStepCreate);
  if (!dropStalePending(tok)) return;
  JValue body = createBody(name, *offer, cloudInit(offer->Arch, cert.certPem, cert.keyPem, serverKey));
  Json reply;
  if (HzResult r = env.api(tok, "POST", "/servers", &body, &reply)) {
    setupError(r.message());
    return;
  }
  const Json* created = jObj(reply, "server");
  int64_t id = created ? jInt(*created, "id").value_or(0) : 0;
  if (id <= 0) {
    setupError(kHzOddReply);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(tokenMu_);
    // Without the stored token the clean-up cannot delete a server left
    // pending; the creation goes on all the same.
    logFailure("Hetzner-Token nicht gespeichert", secretSet(st_.dataDir(), tok));
    setPending(id);
  }

  std::string ip;
  for (int n = 0; n < kPolls; n++) {
    ip = runningAddress(env, tok, id);
    progress(n / 3 + 12, kStepBoot);
    if (!ip.empty()) break;
    if (!env.sleep(kPollPause)) return;
  }
  if (ip.empty()) {
    abortCreate(tok, id, kHzBootFailed, kHzBootFailed);
    return;
  }

  auto s = std::make_shared<Server>();
  s->Host = ip;
  s->Port = storedPort();
  s->Key = serverKey;
  s->Pin = cert.pin;
  HzInfo info;
  info.ID = id;
  info.Type = offer->Type;
  info.Location = offer->Location;
  info.City = offer->City;
  info.EurMonth = offer->Total;
  info.Arch = offer->Arch;
  info.Build = kServerBuild;
  s->Hetzner = info;

  const Clock::time_point start = env.now();
  for (;;) {
    double secs = std::chrono::duration<double>(env.now() - start).count();
    if (secs > std::chrono::duration<double>(env.installWait).count()) break;
    progress(installPct(secs), kStepInstall);
    if (!env.probe(*s, kProbeTimeout)) {
      st_.config().change([&](Config& c) {
        c.Server = s;
        c.Pending = 0;
        return true;
      });
      if (old && old->Hetzner) {
        progress(98, kStepOldServer);
        // An old server that stays at the provider is left for the clean-up.
        if (!deleteServer(env, tok, old->Hetzner->ID).gone()) {
          std::lock_guard<std::mutex> lock(tokenMu_);
          setPending(old->Hetzner->ID);
        }
      }
      engine_.resetSession();
      st_.kick();
      JValue m = JValue::map();
      m.set("done", true);
      st_.emit("setup", std::move(m));
      st_.emitState();
      return;
    }
    if (!env.sleep(kProbePause)) return;
  }
  abortCreate(tok, id, kHzNoAnswerDeleted, kHzNoAnswerKept);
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

void Provisioning::hetznerCreate(const std::string& token, const std::string& pick,
                                 ServerPtr old) {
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
    std::lock_guard<std::mutex> tokenLock(tokenMu_);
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
  return "Bei Hetzner läuft noch ein unfertiger Velquin-Drasso-Server (Nummer " + std::to_string(id) +
         "), der Kosten verursacht. Zum Löschen fehlt das Hetzner-Token: Richte mit deinem Token "
         "einen neuen Server ein – dabei wird er gelöscht – oder lösche ihn direkt bei Hetzner.";
}

}  // namespace vd
