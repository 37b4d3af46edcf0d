#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/socket.h"

namespace vd::tlsutil {

// A new self-signed server certificate: ECDSA P-256, names "velquin-drasso".
struct Cert {
  std::string certPem;  // "CERTIFICATE" block
  std::string keyPem;   // "EC PRIVATE KEY" block (SEC 1)
  std::string pin;      // SHA-256 of the certificate's DER, 64 lower-case hex digits
};
// On an error all three texts are empty.
std::pair<Cert, Error> MakeCert();

// Client settings that trust exactly the certificate with the given pin:
// TLS 1.3 only, server name "velquin-drasso", no CA and no host-name check, no
// session resumption. One value serves any number of handshakes at once.
class ClientConfig;
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;
ClientConfigPtr Client(const std::string& pin);

// A TLS connection over one socket. One task may read while another writes;
// Close from any task wakes both.
class TlsConn;

// Runs the client handshake over a connected socket, bounded by the context.
// A certificate that does not match fails with "falscher Velquin-Drasso-Server
// (Zertifikat passt nicht)"; no certificate with "kein Zertifikat". On an
// error the socket is closed.
std::pair<std::unique_ptr<Conn>, Error> clientHandshake(const Context::Ptr& ctx,
                                                        std::unique_ptr<SocketConn> tcp,
                                                        const ClientConfigPtr& config);

}  // namespace vd::tlsutil
