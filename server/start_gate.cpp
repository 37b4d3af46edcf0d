/*
 * Tracks connections before their hello in one id-ordered map plus per-stage and per-source id
 * sets, all kept in step by drop. Since ids ascend, each set's first member is its oldest, and
 * admit and started pick that one to close. The map's first entry holds the earliest deadline,
 * which expire and nextDeadline read.
 */
#include "server/start_gate.h"

namespace vd::server {

std::string sourceKey(const IpAddr& ip) {
  if (auto v4 = ip.to4()) return IpAddr::v4(*v4).str();
  IpAddr net = ip;
  // Bytes 8 to 15 are cleared, so 2001:db8:1:2::1 becomes "2001:db8:1:2::/64".
  for (size_t i = 8; i < net.b.size(); i++) net.b[i] = 0;
  return net.str() + "/64";
}

StartGate::Id StartGate::admit(const std::string& source, Clock::time_point now,
                               std::vector<Id>& close) {
  close.clear();
  auto mine = bySource_.find(source);
  Id old = 0;
  // A cap of 0 means no cap. The source cap is checked first, and at most one connection is closed
  // per admit. With limits {3,2,2}, after a1, a2 and b1 from sources a, a and b, a third from a
  // closes a1.
  if (limits_.perSource > 0 && mine != bySource_.end() &&
      mine->second.size() >= limits_.perSource) {
    old = *mine->second.begin();
  } else if (limits_.silent > 0 && silent_.size() >= limits_.silent) {
    old = *silent_.begin();
  }
  if (old) {
    close.push_back(old);
    drop(old);
  }
  // next_ starts at 1, so 0 stays free to mean none.
  const Id id = next_++;
  byId_.emplace_hint(byId_.end(), id, Entry{source, now + limits_.limit});
  silent_.insert(silent_.end(), id);
  bySource_[source].insert(id);
  return id;
}

StartGate::Id StartGate::oldestOf(const std::set<Id>& ids, Id except) const {
  for (Id id : ids) {
    if (id != except) return id;
  }
  return 0;
}

void StartGate::started(Id id, std::vector<Id>& close) {
  close.clear();
  auto it = byId_.find(id);
  if (it == byId_.end() || it->second.started) return;
  if (limits_.started > 0 && started_.size() >= limits_.started) {
    if (Id old = oldestOf(started_, id)) {
      close.push_back(old);
      drop(old);
    }
  }
  it->second.started = true;
  silent_.erase(id);
  started_.insert(id);
}

void StartGate::drop(Id id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  auto src = bySource_.find(it->second.source);
  if (src != bySource_.end()) {
    src->second.erase(id);
    if (src->second.empty()) bySource_.erase(src);
  }
  silent_.erase(id);
  started_.erase(id);
  byId_.erase(it);
}

void StartGate::leave(Id id) { drop(id); }

std::vector<StartGate::Id> StartGate::expire(Clock::time_point now) {
  std::vector<Id> out;
  while (!byId_.empty() && byId_.begin()->second.deadline <= now) {
    out.push_back(byId_.begin()->first);
    drop(byId_.begin()->first);
  }
  return out;
}

std::optional<Deadline> StartGate::deadlineOf(Id id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second.deadline;
}

std::optional<Deadline> StartGate::nextDeadline() const {
  if (byId_.empty()) return std::nullopt;
  return byId_.begin()->second.deadline;
}

size_t StartGate::fromSource(const std::string& source) const {
  auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second.size();
}

}  // namespace vd::server
