#pragma once

#include <string>

#include "core/cloud/hetzner.h"
#include "core/engine/engine.h"
#include "core/feature_switch.h"
#include "core/proxy/proxy.h"
#include "core/speed/speedtest.h"
#include "core/state/state.h"
#include "core/sysproxy/sysproxy.h"

namespace vd {

// One core with all its parts, each handed what it needs of the others. main
// makes the one of the run; it lives until the process ends, as its tasks do.
struct Core {
  Core(Folder dataDir, const SessionId& sessionID)
      : state(std::move(dataDir), sessionID),
        engine(state),
        proxy(engine),
        sysProxy(desktopProxyStore(), state.dataDir()),
        speed(engine),
        cloud(engine, ProvisionEnv::real(state)),
        feature(state, proxy, sysProxy) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  State state;
  Engine engine;
  LocalProxy proxy;
  ProxySwitch sysProxy;
  SpeedTester speed;
  Provisioning cloud;
  FeatureSwitch feature;
};

}  // namespace vd
