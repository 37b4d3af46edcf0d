#include "server/start_gate.h"

namespace vd::server {

std::string sourceKey(const IpAddr& ip) {
  if (auto v4 = ip.to4()) return IpAddr::v4(*v4).str();
  IpAddr net = ip;
  for (size_t i = 8; i < net.b.size(); i++) net.b[i] = 0;
  return net.str() + "/64";
}

StartGate::Id StartGate::admit(const std::string& source, Clock::time_point now,
                               std::vector<Id>& close) {
  close.clear();
  auto& mine = bySource_[source];
  if (limits_.perSource > 0 && mine.size() >= limits_.perSource) {
    close.push_back(*mine.begin());
    drop(byId_.find(*mine.begin()));
  } else if (limits_.total > 0 && byId_.size() >= limits_.total) {
    close.push_back(byId_.begin()->first);
    drop(byId_.begin());
  }
  const Id id = next_++;
  byId_.emplace_hint(byId_.end(), id, Entry{source, now + limits_.limit});
  // The drop may have taken the source's set with it.
  bySource_[source].insert(id);
  return id;
}

void StartGate::drop(std::map<Id, Entry>::iterator it) {
  auto src = bySource_.find(it->second.source);
  if (src != bySource_.end()) {
    src->second.erase(it->first);
    if (src->second.empty()) bySource_.erase(src);
  }
  byId_.erase(it);
}

void StartGate::leave(Id id) {
  auto it = byId_.find(id);
  if (it != byId_.end()) drop(it);
}

std::vector<StartGate::Id> StartGate::expire(Clock::time_point now) {
  std::vector<Id> out;
  while (!byId_.empty() && byId_.begin()->second.deadline <= now) {
    out.push_back(byId_.begin()->first);
    drop(byId_.begin());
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
