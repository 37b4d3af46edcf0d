/*
 * Implements the server side of sessions. ServerSession accepts only fresh odd stream ids from the
 * client, caps its stream count, and queues the handler call for each stream opened with
 * kFlagOpen. ServerSessions maps session ids to sessions under mu_, with a per-key cap that evicts
 * the oldest session without tunnels. A sweeper thread closes sessions that have had no tunnel for
 * the linger time. A gate counts running handler calls so that Close can refuse new ones and then
 * wait for the running ones to finish.
 */
#include "core/mux/server.h"

#include "core/mux/hello.h"

namespace vd::mux {

std::shared_ptr<ServerSession> ServerSession::make(const SessionId& sid, Handler handler) {
  (void)startTime();
  return std::shared_ptr<ServerSession>(new ServerSession(sid, std::move(handler)));
}

ServerSession::ServerSession(const SessionId& sid, Handler handler)
    : Session(sid, nullptr), handler_(std::move(handler)) {
  setSendLimit(kServerSendLimit);
}

bool ServerSession::freshIdLocked(uint32_t id) {
  // The client's ids are odd and grow by two.
  if (id % 2 == 0) return false;
  // An id at or below the highest seen is accepted only if it is still a recorded gap; erasing it
  // means a repeated id is refused.
  if (id <= highest_) return gaps_.erase(id) > 0;
  uint32_t from = highest_ == 0 ? 1 : highest_ + 2;
  // A jump of more than kMaxIdGaps ids records only the nearest ones. For example, with highest_ 5
  // and id 11, the gaps are 7 and 9.
  if ((id - from) / 2 > kMaxIdGaps) from = id - 2 * kMaxIdGaps;
  for (uint32_t g = from; g < id; g += 2) gaps_.insert(g);
  while (gaps_.size() > kMaxIdGaps) gaps_.erase(gaps_.begin());
  highest_ = id;
  return true;
}

std::shared_ptr<Stream> ServerSession::unknownStreamLocked(uint32_t id) {
  if (closed_ || !freshIdLocked(id)) return nullptr;
  if (streamCountLocked() >= kMaxServerStreams) {
    // A peer beyond the cap that does not read its RSTs gets no more of
    // them; the id stays used all the same.
    if (queuedRstsLocked() < kMaxQueuedRefusals) queueCtrlLocked(controlFrame(kRst, id, 0));
    return nullptr;
  }
  // Frames may arrive before the OPEN over another tunnel: they wait in the
  // new stream until it is in order.
  return newStreamLocked(id, true);
}

void ServerSession::openedLocked(Stream& st, const Frame& f) {
  if (f.Flag != kFlagOpen) {
    // A first frame that is not an OPEN resets the stream instead of creating it.
    heldFor(st);
    resetLocalLocked(st);
    return;
  }
  std::string target = f.Data ? toString(*f.Data) : std::string();
  // The handler is not called here; a closure holding a copy of the handler, the stream and the
  // target is stored in deferred_.
  deferred_.push_back([h = handler_, s = st.shared_from_this(), t = std::move(target)]() mutable {
    if (h) h(std::move(s), std::move(t));
  });
}

ServerSession::Handler ServerSessions::gated(const std::shared_ptr<Gate>& gate,
                                             ServerSession::Handler handler) {
  // A null handler stays null, so a session without one behaves as before.
  if (!handler) return handler;
  return [gate, h = std::move(handler)](std::shared_ptr<Stream> st, std::string target) {
    std::shared_ptr<Stream> refused;
    {
      MutexLock lk(gate->mu);
      if (!gate->closed) gate->running++;
      else target.clear(), st.swap(refused);
    }
    if (refused) {
      refused->Close();
      return;
    }
    h(std::move(st), std::move(target));
    MutexLock lk(gate->mu);
    // Only a call that was counted decrements, and the last one to finish wakes Close.
    if (--gate->running == 0) gate->idle.notifyAll();
  };
}

ServerSessions::ServerSessions(ServerSession::Handler handler, Clock::duration linger,
                               const Timing& timing, size_t perKey)
    : gate_(std::make_shared<Gate>()),
      handler_(gated(gate_, std::move(handler))),
      linger_(linger),
      timing_(timing),
      perKey_(perKey) {
  // Started last, after every member it reads has been set.
  sweeper_ = std::thread([this] { sweeper(); });
}

ServerSessions::~ServerSessions() {
  {
    MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notifyAll();
  sweeper_.join();
  Close();
}

std::pair<std::shared_ptr<Session>, uint8_t> ServerSessions::Join(const SessionId& sid,
                                                                  size_t key) {
  std::shared_ptr<ServerSession> replaced;
  std::shared_ptr<ServerSession> s;
  {
    MutexLock lk(mu_);
    auto it = table_.find(sid);
    if (it != table_.end()) {
      // A rejoin clears the idle mark, which makes the sweeper restart the linger time from
      // scratch.
      it->second.idle = false;
      return {it->second.s, kHelloJoined};
    }
    size_t held = 0;
    auto oldestIdle = table_.end();
    for (auto e = table_.begin(); e != table_.end(); ++e) {
      if (e->second.key != key) continue;
      held++;
      if (e->second.s->tunnelCount() == 0 &&
          (oldestIdle == table_.end() || e->second.made < oldestIdle->second.made))
        oldestIdle = e;
    }
    if (held >= perKey_) {
      // When the key is at its cap and every session of it has a tunnel, nothing is evicted and
      // the result is null.
      if (oldestIdle == table_.end()) return {nullptr, kHelloNewSession};
      replaced = oldestIdle->second.s;
      table_.erase(oldestIdle);
    }
    s = ServerSession::make(sid, handler_);
    s->setTiming(timing_);
    Entry e;
    e.s = s;
    e.key = key;
    // made_ only increases, so a smaller made means an older session; it decides which idle one is
    // evicted.
    e.made = ++made_;
    table_[sid] = std::move(e);
  }
  // Outside the table's lock, as the sweeper closes them.
  if (replaced) replaced->Close();
  return {s, kHelloNewSession};
}

size_t ServerSessions::size() const {
  MutexLock lk(mu_);
  return table_.size();
}

void ServerSessions::Close() {
  {
    MutexLock lk(gate_->mu);
    // The gate closes first, so no handler starts while the sessions are being closed.
    gate_->closed = true;
  }
  std::map<SessionId, Entry> old;
  {
    MutexLock lk(mu_);
    // Swapping the table out under the lock lets the sessions be closed without holding mu_.
    old.swap(table_);
  }
  for (auto& [sid, e] : old) e.s->Close();
  // The streams are reset now, so a handler still at work ends soon.
  MutexLock lk(gate_->mu);
  while (gate_->running != 0) gate_->idle.wait(lk);
}

void ServerSessions::sweeper() {
  // Sweeps every quarter of the linger time, kept between 10 ms and 1 s. A 30 s linger sweeps
  // every second, and a 20 ms linger every 10 ms.
  const Clock::duration every = std::min<Clock::duration>(
      std::chrono::seconds(1),
      std::max<Clock::duration>(linger_ / 4, std::chrono::milliseconds(10)));
  MutexLock lk(mu_);
  while (!stop_) {
    const Clock::time_point until = Clock::now() + every;
    // Keeps waiting until the time is up or stop_ is set, so early wakeups do not trigger a sweep.
    while (!stop_ && cv_.waitUntil(lk, until)) {
    }
    if (stop_) break;
    const Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<ServerSession>> expired;
    for (auto it = table_.begin(); it != table_.end();) {
      Entry& e = it->second;
      if (e.s->tunnelCount() > 0) {
        e.idle = false;
      } else if (!e.idle) {
        e.idle = true;
        e.idleSince = now;
      } else if (now - e.idleSince >= linger_) {
        expired.push_back(e.s);
        it = table_.erase(it);
        continue;
      }
      ++it;
    }
    lk.unlock();
    // Sessions are closed with mu_ released, so Join and size are not held up while they close.
    for (auto& s : expired) s->Close();
    lk.lock();
  }
}

}  // namespace vd::mux
