#include "core/speed/bondedtest.h"

#include <vector>

#include "core/base/bytes.h"
#include "core/base/scope.h"
#include "core/engine/engine.h"
#include "core/mux/session.h"
#include "core/sync/event.h"
#include "core/sync/mutex.h"

namespace vd {

namespace {

using namespace std::chrono_literals;

constexpr char kDownTarget[] = "velquin:down";
constexpr char kUpTarget[] = "velquin:up";
constexpr auto kPingRead = 3s;
constexpr size_t kBufSize = 65536;

// The streams of one phase, closed together when the phase ends.
class StreamSet {
 public:
  // False when the set is closed already; the caller closes the stream.
  bool add(const std::shared_ptr<mux::Stream>& st) {
    MutexLock lock(mu_);
    if (closed_) return false;
    open_.push_back(st);
    return true;
  }
  void closeAll() {
    std::vector<std::shared_ptr<mux::Stream>> all;
    {
      MutexLock lock(mu_);
      closed_ = true;
      all.swap(open_);
    }
    for (auto& st : all) st->Close();
  }

 private:
  Mutex mu_;
  std::vector<std::shared_ptr<mux::Stream>> open_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Runs `streams` tasks with one opened stream each, and closes what is still
// open at the phase's end (a read or write waiting on the server then fails
// at once). Returns when every task has ended.
void runStreams(const Context::Ptr& ctx, const std::shared_ptr<mux::Session>& s, const char* target,
                int streams, const std::function<void(mux::Stream&)>& work) {
  StreamSet set;
  auto workersDone = Event::make();
  std::atomic<int> left{streams};
  runTasks(static_cast<size_t>(streams) + 1, [&](size_t i) {
    if (i == static_cast<size_t>(streams)) {
      waitAny({workersDone, ctx->cancelEvent()}, ctx->deadline());
      set.closeAll();
      return;
    }
    ScopeExit leave([&] {
      if (--left == 0) workersDone->set();
    });
    auto [st, err] = s->Open(target);
    if (err) return;
    if (!set.add(st)) {
      st->Close();
      return;
    }
    work(*st);
    st->Close();
  });
}

}  // namespace

double bondedPing(const std::shared_ptr<mux::Session>& s) {
  // The server sends on this stream until it is closed, so its run time says
  // nothing. The tunnels' own round trip is what the direct test's connect
  // reads on the same links; the first answer on the stream stands in while
  // no tunnel has one yet.
  // A stream that cannot be opened measures nothing.
  Clock::duration took = Clock::duration::zero();
  const Clock::time_point t = Clock::now();
  auto [st, err] = s->Open(kDownTarget);
  if (!err) {
    st->SetReadDeadline(Clock::now() + kPingRead);
    uint8_t b[1];
    IoResult r;
    do {
      r = st->Read(b, sizeof b);
    } while (r.n == 0 && !r.err);
    took = Clock::now() - t;
    st->Close();
  }
  if (Clock::duration rtt = s->smallestRtt(); rtt > Clock::duration::zero()) took = rtt;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  return static_cast<double>(us) / 1000.0;
}

Load bondedDownLoad(std::shared_ptr<mux::Session> s, int streams) {
  return [s, streams](const Context::Ptr& ctx, const AddFn& add) {
    runStreams(ctx, s, kDownTarget, streams, [&](mux::Stream& st) {
      st.SetReadDeadline(ctx->deadline());
      Bytes buf(kBufSize);
      for (;;) {
        IoResult r = st.Read(buf.data(), buf.size());
        add(r.n);
        if (r.err) break;
      }
    });
  };
}

Load bondedUpLoad(std::shared_ptr<mux::Session> s, int streams) {
  return [s, streams](const Context::Ptr& ctx, const AddFn& add) {
    runStreams(ctx, s, kUpTarget, streams, [&](mux::Stream& st) {
      const Bytes zeros(kBufSize, 0);
      uint64_t counted = 0;
      // Only what the server has taken counts: a write returns once its data
      // is queued, long before it is through a slow link.
      auto count = [&] {
        const uint64_t taken = st.PeerConsumed();
        if (taken > counted) {
          add(taken - counted);
          counted = taken;
        }
      };
      while (!ctx->done()) {
        IoResult r = st.Write(zeros.data(), zeros.size());
        count();
        if (r.err) break;
      }
      count();
    });
  };
}

TestResult bondedTestOn(Events& events, const std::shared_ptr<mux::Session>& s) {
  TestResult r;
  r.Bonded = true;
  r.Ping = bondedPing(s);
  speedLine(events, "ping", 0);
  r.Down = measure(events, "down", downPhase(), bondedDownLoad(s));
  r.Up = measure(events, "up", upPhase(), bondedUpLoad(s));
  return r;
}

std::optional<TestResult> bondedTest(Engine& engine) {
  std::shared_ptr<mux::Session> s = engine.liveSession();
  if (!s) return std::nullopt;
  return bondedTestOn(engine.state().events(), s);
}

}  // namespace vd
