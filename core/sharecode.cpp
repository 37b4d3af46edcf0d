/*
 * Answers the export and import commands with a not-available message: export emits a toast, and
 * import emits an import event marked ok false.
 */
#include "core/sharecode.h"

#include "core/protocol.h"

// Placeholder until share codes land.

namespace vd {

void exportCode() {
  JValue m = JValue::map();
  m.set("msg", "Diese Funktion ist in dieser Version noch nicht verfügbar.");
  emit("toast", std::move(m));
}

// The code is never read, so every import fails the same way.
void importCode(const std::string&) {
  JValue m = JValue::map();
  m.set("ok", false);
  m.set("msg", "Diese Funktion ist in dieser Version noch nicht verfügbar.");
  emit("import", std::move(m));
}

}  // namespace vd
