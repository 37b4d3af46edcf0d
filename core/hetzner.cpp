/*
 * Answers each server command at once with an event that reports failure and carries the kNotYet
 * message; cleanupPending does nothing.
 */
#include "core/hetzner.h"

#include "core/protocol.h"

// Placeholder until provisioning lands: every command answers, none succeeds.

namespace vd {

namespace {
const char kNotYet[] = "Diese Funktion ist in dieser Version noch nicht verfügbar.";
}

void hetznerQuote(const std::string&) {
  JValue m = JValue::map();
  m.set("ok", false);
  m.set("msg", kNotYet);
  emit("quote", std::move(m));
}

void hetznerCreate(const std::string&, const std::string&, ServerPtr) {
  JValue m = JValue::map();
  m.set("error", kNotYet);
  emit("setup", std::move(m));
}

// The update goes through create, so it sends the same setup event with an error.
void hetznerUpdate() { hetznerCreate("", "", nullptr); }

void hetznerDelete() {
  JValue m = JValue::map();
  m.set("ok", false);
  m.set("msg", kNotYet);
  emit("deleted", std::move(m));
}

void cleanupPending() {}

}  // namespace vd
