#pragma once

#include <string>

#include "core/config.h"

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

}  // namespace vd
