#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/links/links.h"

namespace vd::mux {
class Stream;
}

namespace vd {

// Which way one proxied connection leaves the PC: direct, over one chosen
// link, or as a stream of the multiplexer session.

// listLinks without the links the user switched off, in list order.
std::vector<Link> activeLinks();
// Banking and sign-in services stay on the primary link.
bool isSticky(const std::string& host);
// Local and private targets always go direct.
bool privateTarget(const std::string& host);
// Weighted random choice of a link for a host, remembered for 10 s. exclude
// names a link that must not be chosen (empty: none).
std::optional<Link> pickLink(const std::string& host, const std::vector<Link>& links,
                             const std::string& exclude);
// A plain TCP connection through the system's routing.
std::pair<ConnPtr, Error> direct(const Context::Ptr& ctx, const std::string& target);

// The ways route tries for one target, in order; the first that yields a
// connection wins.
enum class Way { kDirect, kPrimary, kStream, kPick, kPickNotPrimary };

struct RouteInputs {
  std::string host;
  bool drasso = false;
  std::string mode;
  bool hasServer = false;
  bool sessionLive = false;
  size_t activeLinks = 0;
  bool hasPrimary = false;
  bool primaryBusy = false;
};
// A sticky host whose primary dial fails goes direct at once: its plan then
// holds only those two ways.
std::vector<Way> routePlan(const RouteInputs& in);

// A stream of the multiplexer used as an ordinary connection. Of its deadline
// setters only the read deadline takes effect.
class streamConn : public Conn {
 public:
  explicit streamConn(std::shared_ptr<mux::Stream> s) : s_(std::move(s)) {}
  IoResult Read(uint8_t* p, size_t n) override;
  IoResult Write(const uint8_t* p, size_t n) override;
  using Conn::Write;
  void Close() override;
  Error CloseWrite() override;
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline) override {}
  std::string RemoteAddr() const override { return ":0"; }
  std::string LocalAddr() const override { return ":0"; }

 private:
  std::shared_ptr<mux::Stream> s_;
};

// Test seam: the weighted choice draws from this in place of the random source.
void setPickDrawForTest(std::function<double()> draw);
void resetPickMemoryForTest();

}  // namespace vd
