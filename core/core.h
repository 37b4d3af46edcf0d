#pragma once

#include <mutex>
#include <string>

#include "core/cloud/hetzner.h"
#include "core/engine/engine.h"
#include "core/proxy/proxy.h"
#include "core/speed/speedtest.h"
#include "core/state/state.h"
#include "core/sysproxy/sysproxy.h"

namespace vd {

// One core with all its parts, each handed what it needs of the others. main
// makes the one of the run; it lives until the process ends, as its tasks do.
struct Core {
  Core(std::string dataDir, const SessionId& sessionID)
      : state(std::move(dataDir), sessionID),
        engine(state),
        proxy(engine),
        sysProxy(desktopProxyStore(), state.dataDir()),
        speed(engine),
        cloud(engine, ProvisionEnv::real(state)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // One switch of the feature at a time, the configuration and the
  // desktop's proxy setting together, so the two never disagree; taken
  // before the configuration's lock.
  std::mutex drassoMu;
  State state;
  Engine engine;
  LocalProxy proxy;
  ProxySwitch sysProxy;
  SpeedTester speed;
  Provisioning cloud;
};

}  // namespace vd
