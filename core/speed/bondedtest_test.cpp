// The bonded test's ping and loads against an in-process server session:
// what they count, and that a server that stops sending or taking data
// cannot hold a phase past its deadline.
#include "core/speed/bondedtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/test_seams_testing.h"
#include "core/mux/server.h"
#include "core/mux/session.h"
#include "core/mux/session_testing.h"
#include "core/net/socket.h"
#include "core/state/events.h"
#include "core/sync/mutex.h"
#include "support/hang.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

// What a loaded machine may add to a phase's end: late wake-ups, well short
// of the 30 s after which a blocked read or write would give up.
constexpr auto kLoadedMachine = 20s;

enum class Down { kSend, kSendAfter300ms, kSendSome, kSilent };
// What a server that sends some sends on each download stream.
constexpr uint64_t kSome = 3 << 20;
enum class Up { kTake, kNeverRead, kTakeThenHold };
// What a holding server takes of each upload stream before it stops reading.
constexpr uint64_t kHold = 1 << 20;

// A client session with one tunnel to a server session whose special targets
// behave as the test says.
class BondedLoads : public ::testing::Test {
 protected:
  void SetUp() override {
    events.setSink([](const std::string&) {});
    table_ = std::make_unique<mux::ServerSessions>(
        [this](std::shared_ptr<mux::Stream> st, std::string target) { serve(st, target); });
    SessionId sid{};
    sid[0] = 7;
    auto [a, b] = socketPair();
    auto [ss, code] = table_->Join(sid);
    server = ss;
    ss->AddTunnel(ConnPtr(std::move(b)));
    client = mux::NewSession(sid);
    // No PINGs of its own: a test gives the tunnel its round trip.
    mux::Timing quiet;
    quiet.pingEvery = 1 << 30;
    client->setTiming(quiet);
    tunnel = client->AddTunnel(ConnPtr(std::move(a)));
  }
  void TearDown() override {
    stop_ = true;
    client->Close();
    server.reset();
    table_->Close();
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(mux::waitTunnelTasks(after(testing::kHang)));
  }

  void serve(std::shared_ptr<mux::Stream> st, const std::string& target) {
    MutexLock lock(mu_);
    threads_.emplace_back([this, st, target] {
      Bytes buf(65536, 0);
      if (target == "velquin:down") {
        if (down == Down::kSendAfter300ms) std::this_thread::sleep_for(300ms);
        while (!stop_) {
          if (down == Down::kSilent) {
            // Sends nothing; waits for the client to give up the stream.
            st->SetReadDeadline(after(30s));
            st->Read(buf.data(), buf.size());
            break;
          }
          if (down == Down::kSendSome) {
            for (uint64_t sent = 0; sent < kSome; sent += buf.size())
              if (st->Write(buf.data(), std::min<uint64_t>(buf.size(), kSome - sent)).err) break;
            EXPECT_FALSE(st->CloseWrite());
            // Closed before the client has it all, the rest would be reset.
            st->SetReadDeadline(after(5min));
            st->Read(buf.data(), buf.size());
            break;
          }
          if (st->Write(buf.data(), buf.size()).err) break;
        }
      } else if (target == "velquin:up") {
        st->SetReadDeadline(after(30s));
        uint64_t mine = 0;
        while (!stop_) {
          if (up == Up::kNeverRead || (up == Up::kTakeThenHold && mine == kHold)) {
            std::this_thread::sleep_for(20ms);
            continue;
          }
          const size_t room =
              up == Up::kTakeThenHold ? std::min<uint64_t>(buf.size(), kHold - mine) : buf.size();
          IoResult r = st->Read(buf.data(), room);
          mine += r.n;
          taken += r.n;
          if (r.err) break;
        }
      }
      st->Close();
    });
  }

  // Runs a load for `phase` and says how long it took and what it counted.
  std::pair<Clock::duration, uint64_t> runLoad(const Load& load, Clock::duration phase) {
    return runLoad(load, Context::withTimeout(Context::background(), phase));
  }
  std::pair<Clock::duration, uint64_t> runLoad(const Load& load, const Context::Ptr& ctx) {
    std::atomic<uint64_t> counted{0};
    const Clock::time_point start = Clock::now();
    load(ctx, [&](uint64_t n) { counted += n; });
    return {Clock::now() - start, counted.load()};
  }

  Events events;
  std::shared_ptr<mux::Session> client, server;
  std::shared_ptr<mux::Tunnel> tunnel;
  std::atomic<Down> down{Down::kSend};
  std::atomic<Up> up{Up::kTake};
  std::atomic<uint64_t> taken{0};

 private:
  std::unique_ptr<mux::ServerSessions> table_;
  std::atomic<bool> stop_{false};
  Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

TEST_F(BondedLoads, PingIsTheTunnelsRoundTripElseTheFirstAnswer) {
  // The server keeps sending until the stream is closed: the ping is never
  // the stream's run time. Without a round trip of the tunnel's, it is the
  // wait for the first byte: between what the server made the client wait
  // and the call's own length.
  struct Case {
    const char* name;
    Down server;
    Clock::duration least;
  } cases[] = {{"answers at once", Down::kSend, 0s},
               {"first byte after 300 ms", Down::kSendAfter300ms, 300ms},
               {"silent until the ping's deadline", Down::kSilent, 3s}};
  for (const Case& c : cases) {
    down = c.server;
    const Clock::time_point start = Clock::now();
    const double ping = bondedPing(client);
    const double most = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double least = std::chrono::duration<double, std::milli>(c.least).count();
    EXPECT_GE(ping, least) << c.name;
    EXPECT_LE(ping, most) << c.name;
  }
  // With one, the ping is that, whatever the stream does.
  down = Down::kSendAfter300ms;
  mux::TestPeer::setSrtt(*tunnel, 42'125'000);
  EXPECT_EQ(bondedPing(client), 42.125);
}

TEST_F(BondedLoads, LoadsEndAtTheDeadlineWhenTheServerStops) {
  down = Down::kSilent;
  up = Up::kNeverRead;
  struct Case {
    const char* name;
    Load load;
  } cases[] = {{"down", bondedDownLoad(client)}, {"up", bondedUpLoad(client)}};
  for (const Case& c : cases) {
    auto [took, counted] = runLoad(c.load, 1s);
    EXPECT_GE(took, 1s) << c.name;
    EXPECT_LT(took, 1s + kLoadedMachine) << c.name;
    // The writes handed the session its whole window; none of it was taken.
    EXPECT_EQ(counted, 0u) << c.name;
  }
}

TEST_F(BondedLoads, UploadCountsWhatTheServerTook) {
  // The server takes kHold of every stream and holds it there; the phase
  // ends once the client has heard every announcement the server made.
  // What was written beyond (a stream's window more) does not count, and
  // of what was taken at most the part since the last announcement is
  // missing.
  up = Up::kTakeThenHold;
  auto ctx = Context::withCancel(Context::background());
  std::pair<Clock::duration, uint64_t> result;
  std::thread run([&] { result = runLoad(bondedUpLoad(client), ctx); });
  uint64_t announced = 0;
  const bool heard = mux::eventually([&] {
    auto mine = mux::TestPeer::streams(*client);
    auto theirs = mux::TestPeer::streams(*server);
    if (mine.size() != static_cast<size_t>(kBondedUpStreams) || theirs.size() != mine.size())
      return false;
    announced = 0;
    for (auto& t : theirs) {
      if (mux::TestPeer::consumed(*t) != kHold) return false;
      announced += mux::TestPeer::lastWin(*t);
    }
    uint64_t known = 0;
    for (auto& m : mine) known += m->PeerConsumed();
    return known == announced;
  });
  ctx->cancel();
  run.join();
  ASSERT_TRUE(heard);
  EXPECT_EQ(taken.load(), kBondedUpStreams * kHold);
  EXPECT_EQ(result.second, announced);
  EXPECT_GT(result.second, kBondedUpStreams * (kHold - mux::kWindowStep));
}

TEST_F(BondedLoads, DownloadCountsWhatArrives) {
  // Every stream ends once its bytes are through: the phase ends with them,
  // long before a deadline that only a hang reaches.
  down = Down::kSendSome;
  auto [took, counted] = runLoad(bondedDownLoad(client), 5min);
  EXPECT_EQ(counted, kBondedDownStreams * kSome);
  EXPECT_LT(took, 5min);
}

TEST_F(BondedLoads, ClosedSessionMeasuresNothingAtOnce) {
  // Phases far longer than the hang bound: a test that sat out either phase
  // instead of ending with its streams would run into it.
  testing::ScopedTestSeams seams([](TestSeams& s) {
    s.speedPhases = TestSeams::Phases{10min, 10min};
  });
  client->Close();
  const Clock::time_point start = Clock::now();
  TestResult r = bondedTestOn(events, client);
  EXPECT_LT(Clock::now() - start, testing::kHang);
  EXPECT_TRUE(r.Bonded);
  EXPECT_EQ(r.Down, 0.0);
  EXPECT_EQ(r.Up, 0.0);
  EXPECT_LT(r.Ping, 1.0);
  EXPECT_TRUE(r.Links.empty());
}

}  // namespace
}  // namespace vd
