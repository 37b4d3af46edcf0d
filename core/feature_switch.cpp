#include "core/feature_switch.h"

namespace vd {

void FeatureSwitch::setDrasso(Change change) {
  Error failed;
  {
    MutexLock sw(mu_);
    // Once the core is ending, its last act puts the setting back; nothing
    // may switch it on after that.
    if (change.on && state_.quitting()) return;
    state_.config().change([&](Config& c) {
      c.Drasso = change.on;
      return change.save;
    });
    if (change.on) {
      failed = sysProxy_.enable(proxy_.listenPort());
    } else {
      sysProxy_.disable();
    }
  }
  if (failed) {
    JValue m = JValue::map();
    m.set("msg", "Netzwerk-Einstellung konnte nicht gesetzt werden: " + failed.message());
    state_.emit("toast", std::move(m));
  }
  state_.kick();
  state_.emitState();
}

void FeatureSwitch::putDesktopBack() {
  MutexLock sw(mu_);
  sysProxy_.disable();
}

}  // namespace vd
