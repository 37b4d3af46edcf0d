#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/mux/hello.h"
#include "core/mux/server.h"
#include "core/net/conn.h"
#include "core/tlsutil/tlsutil.h"
#include "server/start_gate.h"

namespace vd::server {

// velquin-drasso-server: the remote server program on the rented machine. It
// ends the core's tunnels: pinned TLS, the hello, then one multiplexer
// session per session id across all tunnels, whose streams it connects to
// their targets or serves as the speed test's targets.

// What only a test build of the program sets; nothing from outside reaches it.
struct Quirks {
  // Resets every stream to a speed-test target: a server whose speed test
  // fails, for the core's fallback to the direct test.
  bool refuseSpecial = false;
  // Relays to the machine's own and local addresses as to any other: a test
  // bed whose targets all live on one machine.
  bool localTargets = false;
  // Takes port 0 in "listen": any free port, which the first output line
  // names.
  bool anyPort = false;
  // The caps on connections before their hello, set low to see them hold.
  StartLimits starts;
};

// The configuration file: "cert", "key", "listen", "tokens".
struct Setup {
  std::string certPem, keyPem;
  std::string listenHost;  // empty: every address
  uint16_t listenPort = 0;
  std::vector<Bytes> tokens;
  tlsutil::ServerConfigPtr tls;  // made from cert and key
};
// Reads the file and checks every member, the certificate and key by making
// the TLS set-up from them. A file that others may read or change is
// refused: it holds the private key and the tunnel keys. Errors name the
// file and the member at fault, never a key or token.
Result<Setup> loadSetup(const std::string& path, const Quirks& quirks = Quirks());

// The configuration file's path from the command line ("-config FILE" or
// "-config=FILE"; "--config" as well), or empty when the line is anything else.
std::string configArg(int argc, char** argv);

// What all tunnels of the server share: the keys, and one multiplexer session
// per session id across all tunnels.
class ServerState {
 public:
  ServerState(std::vector<Bytes> tokens, Quirks quirks);
  const std::vector<Bytes>& tokens() const { return tokens_; }
  // The session of an accepted hello with the known token `key` and the
  // reply for it: kHelloJoined when the session id is known,
  // kHelloNewSession when its session was made now; no session when the key
  // holds as many as it may.
  std::pair<std::shared_ptr<mux::Session>, uint8_t> join(const SessionId& sid, size_t key);

 private:
  const std::vector<Bytes> tokens_;
  mux::ServerSessions sessions_;
};

// Serves one stream the client opened, on the multiplexer's loop and without
// a thread of its own: "host:port" is connected there (never to the
// machine's own or local addresses, see targets.h) and then relayed both
// ways, "velquin:down" gets data until the stream is closed, "velquin:up" is
// read to its end. Anything else is reset.
void serveStream(std::shared_ptr<mux::Stream> st, const std::string& target, const Quirks& quirks);

// One line on standard error, the journal's on the rented machine.
void logLine(const std::string& what);

// Listens, says so on standard output ("listening HOST:PORT", for a caller
// that asked for port 0) and serves until the process ends. Returns only on
// a start-up failure.
Error runServer(const Setup& setup, Quirks quirks = Quirks());

}  // namespace vd::server
