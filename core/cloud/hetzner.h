#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/cloud/hetzner_api.h"
#include "core/state/config.h"
#include "core/tlsutil/tlsutil.h"

namespace vd {

// Cloud offers and provisioning of the remote server.

// The "quote" command: sends one quote event.
void hetznerQuote(const std::string& token);
// The "create" command (and the update): sends setup events.
void hetznerCreate(const std::string& token, const std::string& pick, ServerPtr old);
void hetznerUpdate();
// The "delete-server" command: sends one deleted event.
void hetznerDelete();
// At every start: deletes a server whose creation did not finish.
void cleanupPending();

// What provisioning needs from outside. The real one talks to the cloud API,
// makes real certificates, probes over the network and waits in real time;
// tests put in a fake API, a fake probe and a clock of their own, so the long
// waits (2 s between 90 status polls, 4 s between probes, 720 s of install
// wait) run in no time.
struct ProvisionEnv {
  HzCall api;
  std::function<std::pair<tlsutil::Cert, Error>()> makeCert;
  std::function<Error(const Server&, Clock::duration)> probe;
  std::function<Clock::time_point()> now;
  // Waits; false when the core is quitting and the operation must stop (a
  // created server then stays pending for the next start).
  std::function<bool(Clock::duration)> sleep;

  static ProvisionEnv real();
};

void hetznerCreateWith(const ProvisionEnv& env, const std::string& token, const std::string& pick,
                       ServerPtr old);
void hetznerUpdateWith(const ProvisionEnv& env);
void hetznerDeleteWith(const ProvisionEnv& env);
void cleanupPendingWith(const ProvisionEnv& env);

}  // namespace vd
