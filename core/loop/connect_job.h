#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/loop/event_loop.h"
#include "core/net/ipaddr.h"
#include "core/net/resolve.h"
#include "core/net/socket.h"

namespace vd {

// One TCP dial on an event loop: what dialTcp does (the name looked up,
// each of its addresses tried in turn within the time-out, the socket set
// up as the options say, the same errors), while the loop's thread never
// waits. A name is looked up by the process's few lookup threads
// (lookupHost), a literal address not at all, and each connect is non-blocking with its handle
// watched by the loop: a dial that hangs costs no thread and holds up no
// other.
class ConnectJob : public std::enable_shared_from_this<ConnectJob> {
 public:
  using Done = std::function<void(Result<std::unique_ptr<SocketConn>>)>;

  // On the loop's thread. done runs there once, never inside start(), with
  // the connection or the dial's error. The caller keeps the job for as
  // long as it wants the result: dropping it ends the dial, and done is then
  // never called (nor once the loop has ended).
  [[nodiscard]] static std::shared_ptr<ConnectJob> start(EventLoop& loop, std::string address,
                                                         DialOptions opts, Done done);
  // On the loop's thread.
  ~ConnectJob();
  ConnectJob(const ConnectJob&) = delete;
  ConnectJob& operator=(const ConnectJob&) = delete;

 private:
  ConnectJob(EventLoop& loop, std::string address, DialOptions opts, Done done);

  void begin();
  void resolved(const Error& err, const std::vector<IpAddr>& addrs);
  // Connects to the next address, or fails with the first error seen.
  void next();
  void connected();
  void finish(Result<std::unique_ptr<SocketConn>> r);
  void stopWaiting();

  EventLoop& loop_;
  const std::string address_;
  const DialOptions opts_;
  Done done_;  // empty once called
  DialTarget target_;
  std::vector<IpAddr> addrs_;
  size_t nextAddr_ = 0;
  std::unique_ptr<SocketConn> conn_;  // its connect under way
  EventLoop::Id watch_ = 0;
  EventLoop::Id timer_ = 0;
  Error first_;        // the first address's failure
  LookupWait lookup_;  // withdrawn with the job: a name nobody waits for is not looked up
};

}  // namespace vd
