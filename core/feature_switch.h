#pragma once

#include "core/proxy/proxy.h"
#include "core/state/state.h"
#include "core/sync/mutex.h"
#include "core/sysproxy/sysproxy.h"

namespace vd {

// The bonding feature's switch: the configuration's `Drasso` and the
// desktop's proxy setting change together, one switch at a time, so that the
// two never disagree.
class FeatureSwitch {
 public:
  struct Change {
    bool on = false;
    // The configuration file is written; the start, which only acts on what
    // the file says, does not write it.
    bool save = false;
  };

  FeatureSwitch(State& state, const LocalProxy& proxy, ProxySwitch& sysProxy)
      : state_(state), proxy_(proxy), sysProxy_(sysProxy) {}
  FeatureSwitch(const FeatureSwitch&) = delete;
  FeatureSwitch& operator=(const FeatureSwitch&) = delete;

  // Switches the feature, points the desktop's setting at the local proxy or
  // puts it back, kicks the link manager and sends the state. A desktop
  // setting that cannot be switched is a toast; the feature stays as asked.
  // Once the core is ending, nothing switches on any more.
  void setDrasso(Change change);
  // The desktop's setting as it was before any switching-on, after a switch
  // still under way; the configuration keeps its flag for the next start.
  void putDesktopBack();

 private:
  // Taken before the configuration's lock and the proxy switch's own.
  Mutex mu_;
  State& state_;
  const LocalProxy& proxy_;
  ProxySwitch& sysProxy_;
};

}  // namespace vd
