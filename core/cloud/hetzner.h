#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/cloud/hetzner_api.h"
#include "core/state/config.h"
#include "core/sync/mutex.h"
#include "core/tlsutil/tlsutil.h"

namespace vd {

class Engine;
class State;

// The setup errors the user sees.
inline constexpr char kHzNeedInput[] = "Bitte das Hetzner-Token einfügen und einen Server wählen.";
inline constexpr char kHzNoSuchOffer[] =
    "Diesen Server gibt es bei Hetzner gerade nicht. Bitte Preise neu abrufen.";
inline constexpr char kHzBootFailed[] =
    "Hetzner konnte gerade keinen Server anlegen. Bitte in ein paar Minuten nochmal versuchen.";
inline constexpr char kHzNoAnswerDeleted[] =
    "Der Velquin-Drasso-Server antwortet nicht. Der Server wurde wieder gelöscht – bitte nochmal "
    "versuchen.";
inline constexpr char kHzNoAnswerKept[] =
    "Der Velquin-Drasso-Server antwortet nicht. Der Server konnte bei Hetzner nicht gelöscht "
    "werden – das wird beim nächsten Start erneut versucht.";
inline constexpr char kHzBusy[] =
    "Gerade läuft schon eine Server-Einrichtung. Bitte warten, bis sie fertig ist, und dann "
    "nochmal versuchen.";

// What provisioning needs from outside. The real one talks to the cloud API,
// makes real certificates, probes over the network and waits in real time;
// tests put in a fake API, a fake probe and a clock of their own, so the long
// waits (2 s between 90 status polls, 4 s between probes, 720 s of install
// wait) run in no time.
struct ProvisionEnv {
  HzCall api;
  std::function<Result<tlsutil::Cert>()> makeCert;
  std::function<Error(const Server&, Clock::duration)> probe;
  std::function<Clock::time_point()> now;
  // Waits; false when the core is quitting and the operation must stop (a
  // created server then stays pending for the next start).
  std::function<bool(Clock::duration)> sleep;
  // How long a new server has to answer the probe.
  Clock::duration installWait = std::chrono::seconds(720);

  static ProvisionEnv real(const State& st);
};

// Cloud offers and provisioning of the remote server. One operation at a
// time: they share the one Pending slot of the configuration.
// The toast at start for a pending server that cannot be deleted for want
// of a token.
std::string pendingWithoutTokenText(int64_t id);

class Provisioning {
 public:
  Provisioning(Engine& engine, ProvisionEnv env);
  Provisioning(const Provisioning&) = delete;
  Provisioning& operator=(const Provisioning&) = delete;

  // The "quote" command: sends one quote event.
  void hetznerQuote(const std::string& token);
  // The "create" command (and the update): sends setup events.
  void hetznerCreate(const std::string& token, const std::string& pick, ServerPtr old);
  void hetznerUpdate();
  // The "delete-server" command: sends one deleted event.
  void hetznerDelete();
  // At every start: deletes a server whose creation did not finish; without
  // a stored token it keeps the id and tells the user (a toast).
  void cleanupPending();

 private:
  class OneAtATime;
  struct Creation;
  // How a wait of a creation ended. A core that is quitting leaves the
  // server pending, for the clean-up at the next start.
  enum class Wait { kDone, kTimeUp, kQuitting };

  // A creation's steps in their order; each that fails has sent its error.
  void runCreate(const std::string& token, const std::string& pick, const ServerPtr& old);
  bool readInput(Creation& c, const std::string& token, const std::string& pick);
  bool chooseOffer(Creation& c);
  bool makeKeys(Creation& c);
  bool createServer(Creation& c);
  Wait awaitAddress(Creation& c);
  Wait awaitAnswer(const Creation& c);
  void takeNewServer(const Creation& c, const ServerPtr& old);
  bool dropStalePending(const std::string& token);
  void abortCreate(const std::string& token, int64_t id, const std::string& textDeleted,
                   const std::string& textKept);
  void setPending(int64_t id);
  void clearPending(int64_t id);
  void setupError(const std::string& text);
  void progress(int pct, const char* step);
  void deletedEvent(bool ok, const std::string& msg = std::string());

  Engine& engine_;
  State& st_;
  const ProvisionEnv env_;
  std::atomic<bool> busy_{false};
  // Orders storing and removing the token against Pending, so the token of a
  // pending server is never removed. Taken before the configuration's lock.
  Mutex tokenMu_;
};

}  // namespace vd
