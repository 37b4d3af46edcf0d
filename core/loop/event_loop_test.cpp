#include "core/loop/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sync/event.h"
#include "support/hang.h"

namespace vd {
namespace {

using std::chrono::milliseconds;

// A local stream socket pair whose ends close with the object.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void closeB() {
    ::close(b);
    b = -1;
  }
};

// A loop on a thread of its own for one test; work is handed to it with
// call(), which waits for the result.
class LoopThread {
 public:
  LoopThread() : t_([this] { loop.run(); }) {}
  ~LoopThread() {
    loop.stop();
    t_.join();
  }
  template <class F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    loop.post([&task] { task(); });
    return fut.get();
  }
  EventLoop loop;

 private:
  std::thread t_;
};

// Counts callbacks and remembers the last readiness, for reading from a test.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> last{0};
  std::shared_ptr<Event> any = Event::make();
  EventLoop::ReadyFn fn() {
    return [this](uint32_t r) {
      last.store(r);
      calls.fetch_add(1);
      any->set();
    };
  }
};

TEST(EventLoop, ReadinessFollowsWhatIsWatchedFor) {
  struct Case {
    const char* name;
    uint32_t want;
    // What happens to the pair before the loop looks: "data", "hangup" or "".
    const char* peer;
    uint32_t expect;  // 0: no callback
  };
  const Case cases[] = {
      {"readable once data came", kReadable, "data", kReadable},
      {"nothing to read: no call", kReadable, "", 0},
      {"room to write", kWritable, "", kWritable},
      {"both wanted, both there", kReadable | kWritable, "data", kReadable | kWritable},
      {"hang-up reads as readable", kReadable, "hangup", kReadable},
      {"hang-up reads as writable", kWritable, "hangup", kWritable},
      {"watching for nothing hears no hang-up", 0, "hangup", 0},
  };
  LoopThread lt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_GE(p.a, 0);
    if (std::string(c.peer) == "data") {
      ASSERT_EQ(::write(p.b, "x", 1), 1);
    }
    if (std::string(c.peer) == "hangup") p.closeB();
    Seen seen;
    EventLoop::Id id = lt.call([&] { return lt.loop.watch(p.a, c.want, seen.fn()); });
    ASSERT_NE(id, 0u);
    bool called = seen.any->waitFor(c.expect ? Clock::duration(testing::kHang) : milliseconds(100));
    EXPECT_EQ(called, c.expect != 0);
    if (called) {
      EXPECT_EQ(seen.last.load(), c.expect);
    }
    lt.call([&] { lt.loop.unwatch(id); });
  }
}

TEST(EventLoop, WantChangesAndUnwatchTakeEffectAtOnce) {
  LoopThread lt;
  Pair p;
  Seen seen;
  // Writable all the time: every turn calls back until it is no longer wanted.
  EventLoop::Id id = lt.call([&] { return lt.loop.watch(p.a, kWritable, seen.fn()); });
  ASSERT_TRUE(seen.any->waitFor(testing::kHang));
  lt.call([&] { return lt.loop.setWant(id, kReadable); });
  int before = seen.calls.load();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(seen.calls.load(), before) << "still called for a readiness no longer wanted";

  ASSERT_EQ(::write(p.b, "x", 1), 1);
  for (int i = 0; i < 500 && seen.calls.load() == before; i++)
    std::this_thread::sleep_for(milliseconds(2));
  EXPECT_GT(seen.calls.load(), before);
  EXPECT_EQ(seen.last.load(), kReadable);

  lt.call([&] {
    lt.loop.unwatch(id);
    lt.loop.unwatch(id);  // a second time does nothing
    return lt.loop.setWant(id, kReadable);
  });
  int after = seen.calls.load();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(seen.calls.load(), after);
  EXPECT_EQ(lt.call([&] { return lt.loop.watchCount(); }), 0u);
}

TEST(EventLoop, CallbacksMayEndWatchesOfTheSameTurn) {
  // Both handles are readable in one turn; whichever runs first ends both
  // watches (its own from inside its callback), so the other never runs,
  // and a watch made meanwhile on a reused slot hears nothing of theirs.
  LoopThread lt;
  Pair p1, p2, p3;
  ASSERT_EQ(::write(p1.b, "x", 1), 1);
  ASSERT_EQ(::write(p2.b, "x", 1), 1);
  std::atomic<int> calls{0};
  auto done = Event::make();
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watchOwner = owner;
  lt.call([&] {
    auto ids = std::make_shared<std::vector<EventLoop::Id>>();
    auto fn = [&, ids, owner](uint32_t) {
      calls.fetch_add(1);
      for (EventLoop::Id id : *ids) lt.loop.unwatch(id);
      // Reuses a freed slot: must not get the other handle's readiness.
      EventLoop::Id fresh = lt.loop.watch(p3.a, kReadable, [&](uint32_t) { calls.fetch_add(100); });
      // The callback holds the event: set() still runs when the test,
      // woken, lets go of its own.
      lt.loop.post([&, fresh, done] {
        lt.loop.unwatch(fresh);
        done->set();
      });
    };
    ids->push_back(lt.loop.watch(p1.a, kReadable, fn));
    ids->push_back(lt.loop.watch(p2.a, kReadable, fn));
  });
  owner.reset();
  ASSERT_TRUE(done->waitFor(testing::kHang));
  EXPECT_EQ(calls.load(), 1);
  // The ended callbacks and what they held are gone.
  EXPECT_TRUE(watchOwner.expired());
}

TEST(EventLoop, TimersRunInOrderAndCancelledOnesNever) {
  LoopThread lt;
  std::vector<std::string> ran;  // the loop thread's
  auto done = Event::make();
  lt.call([&] {
    auto now = Clock::now();
    (void)lt.loop.at(now + milliseconds(30), [&] { ran.push_back("30"); });
    (void)lt.loop.at(now + milliseconds(10), [&] { ran.push_back("10"); });
    EventLoop::Id later = lt.loop.at(now + milliseconds(40), [&] { ran.push_back("40"); });
    EventLoop::Id gone = lt.loop.at(now + milliseconds(20), [&] { ran.push_back("20"); });
    lt.loop.cancel(gone);
    // One timer cancels another that is due in the same turn.
    (void)lt.loop.at(now + milliseconds(35), [&, later] {
      ran.push_back("35");
      lt.loop.cancel(later);
    });
    (void)lt.loop.at(now + milliseconds(80), [&] { done->set(); });
  });
  ASSERT_TRUE(done->waitFor(testing::kHang));
  lt.call([&] {
    EXPECT_EQ(ran, (std::vector<std::string>{"10", "30", "35"}));
    EXPECT_EQ(lt.loop.timerCount(), 0u);
  });
}

TEST(EventLoop, TimerNotBeforeItsTime) {
  LoopThread lt;
  std::atomic<int64_t> lateNs{-1};
  auto done = Event::make();
  auto want = milliseconds(25);
  auto start = Clock::now();
  lt.call([&] {
    return lt.loop.at(start + want, [&, done] {
      lateNs.store((Clock::now() - (start + want)).count());
      done->set();
    });
  });
  // The loop is woken again and again meanwhile: no wake-up may run it early.
  for (int i = 0; i < 5000 && !done->isSet(); i++) {
    lt.loop.post([] {});
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(done->waitFor(testing::kHang));
  EXPECT_GE(lateNs.load(), 0);
}

TEST(EventLoop, TimerRearmingItselfDoesNotStarveTheRest) {
  // A timer that sets itself again for "now" runs once per turn, so handles
  // and posted functions still get their turn.
  LoopThread lt;
  std::atomic<int> spins{0};
  std::atomic<bool> stop{false};
  std::function<void()> spin = [&] {
    spins.fetch_add(1);
    if (!stop.load()) (void)lt.loop.at(Clock::now(), spin);
  };
  lt.call([&] { return lt.loop.at(Clock::now(), spin); });
  Pair p;
  Seen seen;
  ASSERT_EQ(::write(p.b, "x", 1), 1);
  EventLoop::Id id = lt.call([&] { return lt.loop.watch(p.a, kReadable, seen.fn()); });
  EXPECT_TRUE(seen.any->waitFor(testing::kHang));
  stop.store(true);
  lt.call([&] { lt.loop.unwatch(id); });
  EXPECT_GT(spins.load(), 0);
}

TEST(EventLoop, PostedFunctionsRunOnTheLoopInOrderPerThread) {
  LoopThread lt;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int>> got(kThreads);  // the loop thread's
  std::atomic<int> offLoop{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        lt.loop.post([&, t, i] {
          if (!lt.loop.inLoopThread()) offLoop.fetch_add(1);
          got[t].push_back(i);
        });
        if (i % 500 == 0) std::this_thread::sleep_for(milliseconds(1));  // let the loop sleep
      }
    });
  }
  for (auto& th : posters) th.join();
  lt.call([&] {
    for (int t = 0; t < kThreads; t++) {
      ASSERT_EQ(got[t].size(), static_cast<size_t>(kEach)) << "thread " << t;
      for (int i = 0; i < kEach; i++) ASSERT_EQ(got[t][i], i) << "thread " << t;
    }
  });
  EXPECT_EQ(offLoop.load(), 0);
  EXPECT_FALSE(lt.loop.inLoopThread());
}

TEST(EventLoop, PostWakesAnIdleLoop) {
  // Nothing watched, no timer: the loop sleeps without a time limit, and a
  // post from elsewhere must still get through promptly.
  LoopThread lt;
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(milliseconds(5));
    auto ran = Event::make();
    auto t0 = Clock::now();
    lt.loop.post([ran] { ran->set(); });
    ASSERT_TRUE(ran->waitFor(testing::kHang));
    EXPECT_LT(Clock::now() - t0, milliseconds(5000)) << "woken by something else";
  }
}

TEST(EventLoop, StopEndsRunAndTheLoopLetsGoOfEverything) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watchHeld = held;
  Pair p;
  {
    EventLoop loop;
    ASSERT_TRUE(loop.ok());
    // Set up from this thread before run(), as the loop's owner may.
    (void)loop.watch(p.a, kReadable, [held](uint32_t) {});
    (void)loop.after(std::chrono::hours(1), [held] {});
    loop.post([held] {});
    std::thread t([&] { loop.run(); });
    std::this_thread::sleep_for(milliseconds(20));
    loop.stop();
    t.join();
    held.reset();
    EXPECT_FALSE(watchHeld.expired()) << "the loop still holds them until it goes";
  }
  EXPECT_TRUE(watchHeld.expired());
}

TEST(EventLoop, ThrowingCallbackEndsOnlyItself) {
  LoopThread lt;
  lt.loop.post([] { throw std::runtime_error("a failing task"); });
  EXPECT_EQ(lt.call([] { return 7; }), 7);
}

TEST(LoopThreads, SpreadsOverItsLoopsAndStopsThem) {
  std::vector<std::thread::id> ids;
  {
    LoopThreads group(3);
    ASSERT_EQ(group.size(), 3u);
    std::mutex mu;
    std::vector<std::shared_ptr<Event>> ran;
    for (int i = 0; i < 6; i++) {
      auto ev = Event::make();
      ran.push_back(ev);
      group.pick().post([&, ev] {
        std::lock_guard<std::mutex> lk(mu);
        ids.push_back(std::this_thread::get_id());
        ev->set();
      });
    }
    for (auto& ev : ran) ASSERT_TRUE(ev->waitFor(testing::kHang));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), 3);
}

}  // namespace
}  // namespace vd
