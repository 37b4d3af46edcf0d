#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/mux/session.h"
#include "core/sync/mutex.h"

namespace vd::mux {

// The remote server's side of a session: the peer opens the streams. A DATA
// frame for a new stream id makes the stream; once its first frame (OPEN with
// the target) is in order, the stream is handed to the handler. Everything
// else (sequencing, windows, ACKs, PINGs, retransmission) is the session's.
class ServerSession : public Session {
 public:
  // Runs on a tunnel's reader task, without the session's lock: it must not
  // block (serve the stream on the loop, as a pipe does).
  using Handler = std::function<void(std::shared_ptr<Stream> st, std::string target)>;

  static std::shared_ptr<ServerSession> make(const SessionId& sid, Handler handler);

 protected:
  std::shared_ptr<Stream> unknownStreamLocked(uint32_t id) override;
  void openedLocked(Stream& st, const Frame& f) override;

 private:
  ServerSession(const SessionId& sid, Handler handler);
  bool freshIdLocked(uint32_t id);

  const Handler handler_;
  // Ids the peer has used; a stream that left the table is never made again.
  uint32_t highest_ = 0;      // guarded by mu_
  std::set<uint32_t> gaps_;   // ids below highest_ not seen yet; guarded by mu_
};

// Streams a peer may have open in one server session; frames for further new
// ids are answered with RST.
inline constexpr size_t kMaxServerStreams = 16384;
// RSTs waiting to be sent up to which a refused id still gets one.
inline constexpr size_t kMaxQueuedRefusals = 1024;
// Unused ids below the highest one that are still remembered as unused.
inline constexpr size_t kMaxIdGaps = 4096;
// What one server session may hold queued for sending: streams whose reader
// does not read (each up to its window) and tunnels that do not take their
// frames cannot make it hold more.
inline constexpr uint64_t kServerSendLimit = 16u << 20;

// Sessions one key may hold at once.
inline constexpr size_t kMaxSessionsPerKey = 64;

// The server's table of sessions by session id: all tunnels that present one
// id carry one session. A session without tunnels is kept for `linger`, then
// closed. Each key holds at most perKey sessions.
class ServerSessions {
 public:
  explicit ServerSessions(ServerSession::Handler handler,
                          Clock::duration linger = std::chrono::minutes(2),
                          const Timing& timing = Timing(), size_t perKey = kMaxSessionsPerKey);
  ~ServerSessions();
  ServerSessions(const ServerSessions&) = delete;
  ServerSessions& operator=(const ServerSessions&) = delete;

  // The session of sid and the hello reply for it: kHelloJoined when the
  // session was known, kHelloNewSession when it was made now. The caller sends the reply, then adds
  // the tunnel. A new session of a key that holds perKey already takes the place of its oldest one
  // without tunnels; when all have tunnels it is refused (no session), and those go on.
  std::pair<std::shared_ptr<Session>, uint8_t> Join(const SessionId& sid, size_t key = 0);
  size_t size() const;
  // Closes every session. Once it returns no handler runs and none starts:
  // a tunnel reader may have taken an OPEN just before, and its handler must
  // not reach an owner that is going away. Not for use inside a handler.
  void Close();

 private:
  struct Entry {
    std::shared_ptr<ServerSession> s;
    size_t key = 0;
    uint64_t made = 0;  // order of making
    bool idle = false;
    Clock::time_point idleSince;
  };
  // Counts the handlers at work; after Close it lets none start.
  struct Gate {
    Mutex mu;
    CondVar idle;
    bool closed GUARDED_BY(mu) = false;
    int running GUARDED_BY(mu) = 0;
  };
  static ServerSession::Handler gated(const std::shared_ptr<Gate>& gate,
                                      ServerSession::Handler handler);
  void sweeper();

  const std::shared_ptr<Gate> gate_;
  const ServerSession::Handler handler_;
  const Clock::duration linger_;
  const Timing timing_;
  const size_t perKey_;
  mutable Mutex mu_;
  uint64_t made_ GUARDED_BY(mu_) = 0;
  CondVar cv_;
  std::map<SessionId, Entry> table_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread sweeper_;
};

}  // namespace vd::mux
