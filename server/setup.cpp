/*
 * Builds the server's Setup from its JSON configuration file. It checks, in order, that the file
 * can be read and that only its owner may read or change it, then the certificate and key, the
 * listen address and the tokens. Each check returns at its first fault through fail, which puts
 * the file's path in front of the message. configArg separately takes that path from the command
 * line.
 */
#include <cstdio>
#include <optional>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/json/json_get.h"
#include "core/net/ipaddr.h"
#include "server/host.h"
#include "server/server.h"

namespace vd::server {

namespace {

// A port as the configuration writes it: decimal digits, nothing else.
std::optional<uint16_t> parsePort(const std::string& text, bool anyPort) {
  // Allowing at most five digits keeps p far from overflow. "65536" still passes here and is
  // stopped below, and a leading zero as in "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned long p = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535 || (p == 0 && !anyPort)) return std::nullopt;
  return static_cast<uint16_t>(p);
}

}  // namespace

Result<Setup> loadSetup(const std::string& path, const Quirks& quirks) {
  auto fail = [&](const std::string& why) {
    return std::make_pair(Setup(), errOther("config " + path + ": " + why));
  };
  auto text = readFile(path);
  if (!text) return fail("cannot be read");
  auto mode = filePermissions(path);
  if (!mode) return fail("cannot be read");
  // 077 covers the group and other bits: mode 0640 fails and is shown as "0640", while 0600
  // passes.
  if (*mode & 077) {
    char bits[8];
    std::snprintf(bits, sizeof bits, "%04o", *mode);
    return fail(std::string("others may read or change it (mode ") + bits +
                "), and it holds the private key and the tunnel keys; make it the owner's alone: "
                "chmod 600 " +
                path);
  }
  Json j = jParse(*text);
  if (!j.is_object()) return fail("not a JSON object");

  Setup s;
  s.certPem = jStr(j, "cert");
  s.keyPem = jStr(j, "key");
  if (s.certPem.empty()) return fail("\"cert\" is missing");
  if (s.keyPem.empty()) return fail("\"key\" is missing");
  // The TLS library's texts say which of the two is at fault, never what
  // is in it.
  Error terr;
  std::tie(s.tls, terr) = tlsutil::MakeServerConfig(s.certPem, s.keyPem);
  if (terr) return fail("\"cert\", \"key\": " + terr.message());

  std::string listen = jStr(j, "listen"), port;
  if (!splitHostPort(listen, s.listenHost, port)) return fail("\"listen\" is not host:port");
  if (!s.listenHost.empty() && !parseIp(s.listenHost))
    return fail("\"listen\" needs an IP address or none");
  auto p = parsePort(port, quirks.anyPort);
  if (!p) return fail("\"listen\" has a bad port (1 to 65535)");
  s.listenPort = *p;

  const Json* tokens = jArr(j, "tokens");
  if (!tokens || tokens->empty()) return fail("\"tokens\" is missing or empty");
  // Errors count entries from 1, so the first token is reported as "entry 1".
  for (size_t i = 0; i < tokens->size(); i++) {
    const Json& t = (*tokens)[i];
    std::optional<Bytes> b;
    if (t.is_string() && isHex64(t.get<std::string>())) b = hexDecode(t.get<std::string>());
    if (!b) return fail("\"tokens\" entry " + std::to_string(i + 1) + " is not 64 hex digits");
    s.tokens.push_back(std::move(*b));
  }
  return {std::move(s), Error()};
}

std::string configArg(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // A flag with no following value falls through to the last branch and empties the result. When
    // the flag repeats, the last path wins, and "-config=" yields an empty path, which main treats
    // as a usage error.
    if ((a == "-config" || a == "--config") && i + 1 < argc) {
      path = argv[++i];
    } else if (a.rfind("-config=", 0) == 0 || a.rfind("--config=", 0) == 0) {
      path = a.substr(a.find('=') + 1);
    } else {
      return std::string();
    }
  }
  return path;
}

}  // namespace vd::server
