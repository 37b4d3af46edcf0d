#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/mux/hello.h"
#include "core/mux/server.h"

namespace vd::standin {

// The server's configuration file: "cert", "key", "listen", "tokens".
struct Setup {
  std::string certPem, keyPem;
  std::string listenHost;  // empty: every address
  uint16_t listenPort = 0;
  std::vector<Bytes> tokens;
};
// Errors name the member at fault, never a key or token.
Result<Setup> loadSetup(const std::string& path);

// What all tunnels of the server share: the keys, and one multiplexer session
// per session id across all tunnels.
class ServerState {
 public:
  explicit ServerState(std::vector<Bytes> tokens);
  const std::vector<Bytes>& tokens() const { return tokens_; }
  // The session of an accepted hello and the reply for it: 0 when the
  // session id is known, 1 when its session was made now.
  std::pair<std::shared_ptr<mux::Session>, uint8_t> join(const mux::SessionId& sid);

 private:
  const std::vector<Bytes> tokens_;
  mux::ServerSessions sessions_;
};

// Serves one stream the client opened, on a task of its own: "host:port" is
// connected there and then relayed both ways on the multiplexer's loop,
// "velquin:down" gets data until the stream is closed, "velquin:up" is read
// to its end. Anything else is reset, and so
// are both special targets when VD_STANDIN_SPECIAL is "reset".
void serveStream(std::shared_ptr<mux::Stream> st, const std::string& target);

// Listens, says so on standard output ("listening HOST:PORT") and serves
// until the process ends. Returns only on a start-up failure.
Error runServer(const Setup& setup);

}  // namespace vd::standin
