#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/links/links.h"
#include "core/net/socket.h"
#include "core/speed/measure.h"
#include "core/state/events.h"
#include "core/state/lasttest.h"
#include "core/state/state.h"
#include "core/sync/context.h"

namespace vd {

// The direct speed test: every active link on its own against the public
// speed-test service, each through an HTTP client whose connections leave
// through that link.

// The public service; VD_TEST_SPEED replaces it (http:// allowed).
inline constexpr char kSpeedService[] = "https://speed.cloudflare.com";
inline constexpr char kDownPath[] = "/__down?bytes=50000000";
inline constexpr char kUpPath[] = "/__up";
// The declared body of every upload request.
inline constexpr uint64_t kUploadBody = 26214400;
inline constexpr int kDownWorkers = 4;
inline constexpr int kUpWorkers = 3;

// A service base address taken apart.
struct ServiceUrl {
  bool tls = true;
  std::string host;
  std::string port;
  std::string prefix;  // path before the endpoints, without a final "/"

  std::string url(const std::string& path) const;
  std::string hostPort() const { return joinHostPort(host, port); }
};
// None when the text is not an http:// or https:// address with a host.
std::optional<ServiceUrl> parseServiceUrl(const std::string& text);
// The service in use: VD_TEST_SPEED when set, else the public one.
std::optional<ServiceUrl> speedService();

// One link's HTTP client: every connection is dialed over the link.
struct SpeedClient {
  Link link;
  ServiceUrl service;
};

// Runs n workers that repeat downloads (or uploads) until the context has
// ended; returns when all have returned. Downloads count the body bytes that
// arrive; uploads count the bytes the far end's system has acknowledged, not
// those handed to the socket.
void parallelHTTP(const Context::Ptr& ctx, const SpeedClient& client, bool upload, int n,
                  const AddFn& add);

// The whole direct test over the active links; never fails.
TestResult directTest(State& st);
// The same over given links and service.
TestResult directTestOn(Events& events, const std::vector<Link>& links,
                        const std::optional<ServiceUrl>& service);

// Platform part of the HTTP client's sockets. A connected socket's handle for
// the HTTP library, which closes it with closeHandle; -1 when it cannot be
// handed over.
int64_t handOver(std::unique_ptr<SocketConn> conn);
void closeHandle(int64_t handle);
// The bytes the peer has acknowledged on the socket so far; none when the
// system cannot say.
std::optional<uint64_t> ackedBytes(int64_t handle);

}  // namespace vd
