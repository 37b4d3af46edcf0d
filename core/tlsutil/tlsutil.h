#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/net/conn.h"
#include "core/net/socket.h"
#include "core/sync/context.h"

namespace vd::tlsutil {

// The handshake errors of the pin check, as the user sees them.
inline constexpr const char* kPinMismatchText =
    "falscher Velquin-Drasso-Server (Zertifikat passt nicht)";
inline constexpr const char* kNoCertText = "kein Zertifikat";

// The server name the client asks for, and the names in our certificates.
inline constexpr const char* kServerName = "velquin-drasso";

// A new self-signed server certificate: ECDSA P-256, names "velquin-drasso".
struct Cert {
  std::string certPem;  // "CERTIFICATE" block
  std::string keyPem;   // "EC PRIVATE KEY" block (SEC 1)
  std::string pin;      // SHA-256 of the certificate's DER, 64 lower-case hex digits
};
// On an error all three texts are empty.
Result<Cert> MakeCert();

// The pin of the first certificate in a PEM text; empty when there is none.
std::string pinOfPem(const std::string& certPem);

// Client settings that trust exactly the certificate with the given pin:
// TLS 1.3 only, server name "velquin-drasso", no CA and no host-name check, no
// session resumption. One value serves any number of handshakes at once.
class ClientConfig;
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;
ClientConfigPtr Client(const std::string& pin);

// A TLS connection over one socket (tlsconn.h). One task may read while
// another writes; Close from any task wakes both.
class TlsConn;

// Runs the client handshake over a connected socket, bounded by the context.
// A certificate that does not match fails with "falscher Velquin-Drasso-Server
// (Zertifikat passt nicht)"; no certificate with "kein Zertifikat". On an
// error the socket is closed.
Result<std::unique_ptr<Conn>> clientHandshake(const Context::Ptr& ctx,
                                              std::unique_ptr<SocketConn> tcp,
                                              const ClientConfigPtr& config);

// Server settings, for the server program and tests.
struct ServerOptions {
  // Offer TLS 1.2 at most (to see a client refuse such a server).
  bool maxTls12 = false;
};
class ServerConfig;
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;
// Presents the first certificate of certPem, followed by any further ones in
// it, with the private key of keyPem. Errors never quote the key.
Result<ServerConfigPtr> MakeServerConfig(const std::string& certPem, const std::string& keyPem,
                                         const ServerOptions& opts = ServerOptions());

// The server's side of a TLS connection over an accepted socket, with small
// buffers and no handshake yet: for a caller that runs it without waiting
// (TlsConn::TryHandshake) and reserves the buffers once it carries a tunnel.
Result<std::unique_ptr<TlsConn>> serverConn(std::unique_ptr<SocketConn> tcp,
                                            const ServerConfigPtr& config);

// Runs the server handshake over an accepted socket, bounded by the context.
// On an error the socket is closed.
Result<std::unique_ptr<Conn>> serverHandshake(const Context::Ptr& ctx,
                                              std::unique_ptr<SocketConn> tcp,
                                              const ServerConfigPtr& config);

}  // namespace vd::tlsutil
