// The bonded test's ping and loads against an in-process server session:
// what they count, and that a server that stops sending or taking data
// cannot hold a phase past its deadline.
#include "core/speed/bondedtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/socket.h"
#include "core/mux/server.h"
#include "core/mux/session.h"
#include "core/state/events.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

enum class Down { kSend, kSendFor600ms, kSilent };
enum class Up { kTake, kNeverRead };

// A client session with one tunnel to a server session whose special targets
// behave as the test says.
class BondedLoads : public ::testing::Test {
 protected:
  void SetUp() override {
    events.setSink([](const std::string&) {});
    table_ = std::make_unique<mux::ServerSessions>(
        [this](std::shared_ptr<mux::Stream> st, std::string target) { serve(st, target); });
    mux::SessionId sid{};
    sid[0] = 7;
    auto [a, b] = socketPair();
    auto [ss, code] = table_->Join(sid);
    ss->AddTunnel(ConnPtr(std::move(b)));
    client = mux::NewSession(sid);
    client->AddTunnel(ConnPtr(std::move(a)));
  }
  void TearDown() override {
    stop_ = true;
    client->Close();
    table_->Close();
    for (auto& t : threads_) t.join();
    EXPECT_TRUE(mux::waitTunnelTasks(after(10s)));
  }

  void serve(std::shared_ptr<mux::Stream> st, const std::string& target) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, st, target] {
      Bytes buf(65536, 0);
      if (target == "velquin:down") {
        const Clock::time_point end = Clock::now() + 600ms;
        while (!stop_) {
          if (down == Down::kSilent) {
            // Sends nothing; waits for the client to give up the stream.
            st->SetReadDeadline(after(30s));
            st->Read(buf.data(), buf.size());
            break;
          }
          if (down == Down::kSendFor600ms) {
            if (Clock::now() >= end) {
              EXPECT_FALSE(st->CloseWrite());
              break;
            }
            // A trickle: nothing piles up that the reader would still have
            // to drain after the FIN, so the run time is the server's.
            if (st->Write(buf.data(), 1024).err) break;
            std::this_thread::sleep_for(10ms);
            continue;
          }
          if (st->Write(buf.data(), buf.size()).err) break;
        }
      } else if (target == "velquin:up") {
        st->SetReadDeadline(after(30s));
        while (!stop_) {
          if (up == Up::kNeverRead) {
            std::this_thread::sleep_for(20ms);
            continue;
          }
          IoResult r = st->Read(buf.data(), buf.size());
          taken += r.n;
          if (r.err) break;
        }
      }
      st->Close();
    });
  }

  // Runs a load for `phase` and says how long it took and what it counted.
  std::pair<Clock::duration, uint64_t> runLoad(const Load& load, Clock::duration phase) {
    std::atomic<uint64_t> counted{0};
    Context::Ptr ctx = Context::withTimeout(Context::background(), phase);
    const Clock::time_point start = Clock::now();
    load(ctx, [&](uint64_t n) { counted += n; });
    return {Clock::now() - start, counted.load()};
  }

  Events events;
  std::shared_ptr<mux::Session> client;
  std::atomic<Down> down{Down::kSend};
  std::atomic<Up> up{Up::kTake};
  std::atomic<uint64_t> taken{0};

 private:
  std::unique_ptr<mux::ServerSessions> table_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

TEST_F(BondedLoads, PingIsTheDownStreamsRunTimeOverThirty) {
  struct Case {
    Down server;
    double want;
  } cases[] = {{Down::kSend, 100.0}, {Down::kSendFor600ms, 20.0}};
  for (const Case& c : cases) {
    down = c.server;
    // 3 ms of ping are 90 ms of run time: room for a slow (sanitizer)
    // build, far from a wrong divisor or unit.
    EXPECT_NEAR(bondedPing(client), c.want, 3.0);
  }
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
    EXPECT_LT(took, 1s + kMeasureTick) << c.name;
    // The writes handed the session its whole window; none of it was taken.
    EXPECT_EQ(counted, 0u) << c.name;
  }
}

TEST_F(BondedLoads, UploadCountsWhatTheServerTook) {
  auto [took, counted] = runLoad(bondedUpLoad(client), 800ms);
  std::this_thread::sleep_for(100ms);
  const uint64_t server = taken.load();
  EXPECT_GT(counted, 0u);
  EXPECT_LE(counted, server);
  // Announcements come at least every 128 KiB a stream's reader takes.
  EXPECT_GE(counted + kBondedUpStreams * (mux::kWindowStep + 65536), server);
}

TEST_F(BondedLoads, DownloadCountsWhatArrives) {
  auto [took, counted] = runLoad(bondedDownLoad(client), 500ms);
  EXPECT_GT(counted, 1u << 20);
  EXPECT_LT(took, 500ms + kMeasureTick);
}

TEST_F(BondedLoads, ClosedSessionMeasuresNothingAtOnce) {
  client->Close();
  const Clock::time_point start = Clock::now();
  TestResult r = bondedTestOn(events, client);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(r.Bonded);
  EXPECT_EQ(r.Down, 0.0);
  EXPECT_EQ(r.Up, 0.0);
  EXPECT_LT(r.Ping, 1.0);
  EXPECT_TRUE(r.Links.empty());
}

}  // namespace
}  // namespace vd
