/*
 * Runs one TCP dial without blocking the loop's thread. start() arranges a time-out timer and a
 * posted begin(), and both hold the job only weakly, so dropping the caller's pointer ends the
 * dial silently. begin() parses the target and starts a lookup whose answer is posted back to the
 * loop. resolved() stores the addresses, and next() tries them in order, watching a pending
 * connect for writability. connected() reads that connect's outcome and either finishes or moves
 * on to the next address. finish() calls done at most once, and stopWaiting() withdraws the watch,
 * the timer, the connection and the lookup, also from the destructor.
 */
#include "core/loop/connect_job.h"

#include <cerrno>
#include <utility>

#include "core/net/resolve.h"

namespace vd {

ConnectJob::ConnectJob(EventLoop& loop, std::string address, DialOptions opts, Done done)
    : loop_(loop), address_(std::move(address)), opts_(std::move(opts)), done_(std::move(done)) {}

ConnectJob::~ConnectJob() { stopWaiting(); }

std::shared_ptr<ConnectJob> ConnectJob::start(EventLoop& loop, std::string address,
                                              DialOptions opts, Done done) {
  std::shared_ptr<ConnectJob> job(
      new ConnectJob(loop, std::move(address), std::move(opts), std::move(done)));
  // Weak so that the timer and the posted task never keep the job alive; once it is gone they do
  // nothing.
  std::weak_ptr<ConnectJob> weak = job;
  if (job->opts_.timeout > Clock::duration::zero()) {
    job->timer_ = loop.after(job->opts_.timeout, [weak] {
      if (auto j = weak.lock()) {
        j->timer_ = 0;
        j->finish({nullptr, dialError(j->opts_, j->address_, errTimeout())});
      }
    });
  }
  loop.post([weak] {
    if (auto j = weak.lock()) j->begin();
  });
  return job;
}

void ConnectJob::begin() {
  if (Error e = parseDialTarget(address_, opts_, target_))
    return finish({nullptr, dialError(opts_, address_, e)});
  // The answer comes back through the loop: at once for a literal, from the
  // lookup's thread for a name (or never, when the loop has ended by then).
  std::weak_ptr<ConnectJob> weak = weak_from_this();
  lookup_ = lookupHost(
      target_.host, target_.family,
      [weak, poster = loop_.poster()](const Error& err, const std::vector<IpAddr>& addrs) {
        poster->post([weak, err, addrs] {
          if (auto j = weak.lock()) j->resolved(err, addrs);
        });
      });
}

void ConnectJob::resolved(const Error& err, const std::vector<IpAddr>& addrs) {
  if (!done_) return;  // the time-out came first
  if (err) return finish({nullptr, dialError(opts_, address_, err)});
  addrs_ = addrs;
  next();
}

void ConnectJob::next() {
  while (nextAddr_ < addrs_.size()) {
    const IpAddr& ip = addrs_[nextAddr_++];
    bool pending = false;
    auto [conn, err] = beginConnect(ip, target_.port, opts_, pending);
    if (!err && !pending) return finish({std::move(conn), Error()});
    if (!err) {
      // Capturing this is enough: stopWaiting() unwatches before the job is destroyed.
      watch_ = loop_.watch(conn->fd(), kWritable, [this](uint32_t) { connected(); });
      if (watch_ != 0) {
        conn_ = std::move(conn);
        return;
      }
      err = errFromErrno(errno, "connect");
    }
    // Only the earliest failure is kept: if addresses A and B are both refused, A's error is
    // reported.
    if (!first_) first_ = err;
  }
  Error e = first_ ? first_ : errOther("no suitable address found");
  finish({nullptr, dialError(opts_, address_, e)});
}

void ConnectJob::connected() {
  // What finish() calls may drop the last other hold of this job.
  std::shared_ptr<ConnectJob> keep = shared_from_this();
  loop_.unwatch(watch_);
  watch_ = 0;
  std::unique_ptr<SocketConn> conn = std::move(conn_);
  if (Error e = connectResult(*conn)) {
    if (!first_) first_ = e;
    conn.reset();
    return next();
  }
  finish({std::move(conn), Error()});
}

void ConnectJob::finish(Result<std::unique_ptr<SocketConn>> r) {
  if (!done_) return;
  std::shared_ptr<ConnectJob> keep = shared_from_this();
  stopWaiting();
  // done_ is emptied before the call, so a later timer, answer or re-entrant finish() returns at
  // once.
  Done done = std::move(done_);
  done_ = nullptr;
  done(std::move(r));
}

void ConnectJob::stopWaiting() {
  if (watch_) loop_.unwatch(watch_);
  watch_ = 0;
  if (timer_) loop_.cancel(timer_);
  timer_ = 0;
  conn_.reset();
  lookup_ = LookupWait();
}

}  // namespace vd
