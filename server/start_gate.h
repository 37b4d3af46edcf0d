#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/time.h"
#include "core/net/ipaddr.h"

namespace vd::server {

// How many connections may be on their way to a hello at once, and for how
// long each. One that has sent nothing yet costs its socket and a few
// hundred bytes; one whose handshake is under way costs the TLS state too,
// and the server's work for its key exchange.
struct StartLimits {
  size_t silent = 4096;   // that have sent nothing yet
  size_t started = 1024;  // whose handshake (or hello) is under way
  size_t perSource = 32;  // of one source, in both stages together
  // For the TLS handshake and the hello together, from the accept on.
  Clock::duration limit = std::chrono::seconds(15);
};

// Where a connection comes from, for the per-source cap: an IPv4 address,
// or the /64 of an IPv6 one (what one subscriber is given). A v4-mapped
// address counts as its IPv4 one.
std::string sourceKey(const IpAddr& ip);

// The connections that have not finished their hello yet: plain values, no
// I/O; the caller closes what it is told to.
//
// Above a cap the oldest goes, not the newest: a connection still without
// its hello long after it came is what a flood is made of, while a client
// that just came needs a few round trips more. Refusing the newest would let
// a flood that holds its sockets keep every new client out for as long as it
// likes; closing the oldest leaves each newcomer the time the flood needs to
// fill the cap again. The two stages have caps of their own, so that
// connections that send nothing (the cheapest flood) never push out one
// whose handshake is under way.
class StartGate {
 public:
  using Id = uint64_t;

  explicit StartGate(StartLimits limits = StartLimits()) : limits_(limits) {}

  // A new connection from source at now, silent so far: its id, and in
  // `close` those that must go for it (the oldest of its source when the
  // source is at its cap, else the oldest silent one when those are at
  // theirs). They no longer count.
  Id admit(const std::string& source, Clock::time_point now, std::vector<Id>& close);
  // Its first bytes came: its handshake is under way. In `close` the oldest
  // other one under way when those are at their cap. An id that no longer
  // counts is left alone (and stays so).
  void started(Id id, std::vector<Id>& close);
  // It got to its hello or failed before: it no longer counts. An id that
  // no longer counts is ignored.
  void leave(Id id);
  // Those whose time is up at now; they no longer count.
  std::vector<Id> expire(Clock::time_point now);

  std::optional<Deadline> deadlineOf(Id id) const;
  // The earliest deadline of those that count.
  std::optional<Deadline> nextDeadline() const;
  size_t size() const { return byId_.size(); }
  size_t silent() const { return silent_.size(); }
  size_t underWay() const { return byId_.size() - silent_.size(); }
  size_t fromSource(const std::string& source) const;
  const StartLimits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string source;
    Deadline deadline;
    bool started = false;
  };
  void drop(Id id);
  // The oldest of `ids` but `except`; 0 for none.
  Id oldestOf(const std::set<Id>& ids, Id except) const;

  const StartLimits limits_;
  Id next_ = 1;
  // Ids grow with time and every connection gets the same limit: the first
  // is the oldest and the first to run out.
  std::map<Id, Entry> byId_;
  std::set<Id> silent_, started_;
  std::unordered_map<std::string, std::set<Id>> bySource_;
};

}  // namespace vd::server
