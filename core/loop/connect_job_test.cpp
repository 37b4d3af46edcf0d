// Dials on an event loop against a private network namespace: an address
// that swallows every SYN (a neighbour on a veth link that never answers), a
// live listener, and a name server that answers only when told to.

#include "core/loop/connect_job.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/socket.h"
#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "support/refusing_port.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kSilent[] = "10.55.0.99:80";

size_t entriesIn(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}
size_t openHandles() { return entriesIn("/proc/self/fd"); }
size_t threadCount() { return entriesIn("/proc/self/task"); }

// What one dial came to.
struct Outcome {
  std::shared_ptr<Event> arrived = Event::make();
  Error err;  // set before arrived
  bool connected = false;
};

// Dials on a loop thread of their own; the jobs are touched only there.
class Dials {
 public:
  ~Dials() {
    onLoop([this] { jobs_.clear(); });
  }

  std::shared_ptr<Outcome> start(const std::string& address, DialOptions opts = DialOptions()) {
    auto out = std::make_shared<Outcome>();
    onLoop([&] {
      jobs_.push_back(
          ConnectJob::start(loop(), address, opts, [out](Result<std::unique_ptr<SocketConn>> r) {
            out->err = r.second;
            out->connected = r.first != nullptr;
            out->arrived->set();
          }));
    });
    return out;
  }
  // Drops every job: their dials end.
  void drop() {
    onLoop([this] { jobs_.clear(); });
  }
  // Runs fn on the loop and waits for it.
  void onLoop(const std::function<void()>& fn) {
    auto ran = Event::make();
    loop().post([&fn, ran] {
      fn();
      ran->set();
    });
    ran->wait();
  }
  EventLoop& loop() { return loops_.loop(0); }

 private:
  LoopThreads loops_{1};
  std::vector<std::shared_ptr<ConnectJob>> jobs_;  // the loop's
};

class ConnectJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::enterPrivateNetns()) GTEST_SKIP() << "needs a network namespace of its own";
    // Frames to 10.55.0.99 go out on vq0 and nowhere after it.
    for (const char* cmd :
         {"ip link add vq0 type veth peer name vq1", "ip addr add 10.55.0.1/24 dev vq0",
          "ip link set vq0 up", "ip link set vq1 up",
          "ip neigh replace 10.55.0.99 lladdr 02:00:00:00:00:99 dev vq0 nud "
          "permanent"})
      ASSERT_EQ(testing::sh(cmd), 0) << cmd;
  }
};

TEST_F(ConnectJobTest, HungConnectsHoldUpNoOtherDial) {
  auto [ln, lerr] = Listener::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(ln) << lerr.message();
  DialOptions slow;
  slow.timeout = seconds(60);
  std::vector<std::shared_ptr<Outcome>> hung;
  {
    Dials dials;
    const size_t handles = openHandles();
    for (int i = 0; i < 300; i++) hung.push_back(dials.start(kSilent, slow));
    auto live = dials.start("127.0.0.1:" + std::to_string(ln->port()));
    ASSERT_TRUE(live->arrived->waitFor(seconds(30)));
    EXPECT_TRUE(live->connected) << live->err.message();
    auto [peer, aerr] = ln->Accept();
    EXPECT_TRUE(peer) << aerr.message();
    for (auto& h : hung) EXPECT_FALSE(h->arrived->isSet());

    // Dropped, the hung dials end at once and give no answer.
    dials.drop();
    dials.onLoop([] {});
    for (auto& h : hung) EXPECT_FALSE(h->arrived->isSet());
    EXPECT_LE(openHandles(), handles + 1);  // the accepted peer
  }
}

// Each failure reads as the blocking dial's does, with the same kind.
TEST_F(ConnectJobTest, ErrorsAreTheBlockingDialsErrors) {
  testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string shut = "127.0.0.1:" + std::to_string(refusing.port());
  DialOptions plain, v4, udp, shortWait, foreignAddr, refusedAddr;
  v4.network = "tcp4";
  refusedAddr.allowed = [](const IpAddr& ip) { return !ip.isLoopback(); };
  udp.network = "udp";
  shortWait.timeout = milliseconds(200);
  foreignAddr.localAddr = IpAddr::v4({10, 77, 7, 7});
  struct Case {
    const char* name;
    std::string address;
    DialOptions opts;
    ErrKind kind;
  };
  const Case cases[] = {
      {"refused", shut, plain, ErrKind::kIo},
      {"no port", "127.0.0.1", plain, ErrKind::kOther},
      {"port out of range", "127.0.0.1:70000", plain, ErrKind::kOther},
      {"unknown network", shut, udp, ErrKind::kOther},
      {"IPv6 literal for IPv4 only", "[::1]:80", v4, ErrKind::kOther},
      {"NUL in the name", std::string("local\0host:80", 13), plain, ErrKind::kOther},
      {"local address not ours", shut, foreignAddr, ErrKind::kIo},
      {"address refused", shut, refusedAddr, ErrKind::kOther},
      {"time-out", kSilent, shortWait, ErrKind::kTimeout},
  };
  Dials dials;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto out = dials.start(c.address, c.opts);
    ASSERT_TRUE(out->arrived->waitFor(seconds(30)));
    EXPECT_FALSE(out->connected);
    EXPECT_EQ(out->err.kind(), c.kind) << out->err.message();
    if (c.kind == ErrKind::kTimeout) {
      EXPECT_GE(Clock::now() - start, milliseconds(200));
    }
    auto [conn, err] = dialTcp(Context::background(), c.address, c.opts);
    EXPECT_EQ(out->err.message(), err.message());
  }
}

// A name server on 127.0.0.1 that keeps every query until the first label
// of its name is let go; from then on it answers that name at once, with
// "no such name".
class HeldNameServer {
 public:
  HeldNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return thread_.joinable(); }
  // Queries for names with this first label received so far.
  size_t queries(const std::string& label) {
    MutexLock lk(mu_);
    return asked_[label];
  }
  void letGo(const std::string& label) {
    MutexLock lk(mu_);
    free_.push_back(label);
  }

 private:
  struct Query {
    std::vector<uint8_t> bytes;
    sockaddr_storage from;
    socklen_t len;
    std::string label;
  };
  void serve() {
    std::vector<Query> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        Query q;
        q.bytes.resize(512);
        q.len = sizeof q.from;
        ssize_t n = recvfrom(fd_, q.bytes.data(), q.bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&q.from), &q.len);
        if (n > 13 && 13 + static_cast<size_t>(q.bytes[12]) <= static_cast<size_t>(n)) {
          q.bytes.resize(static_cast<size_t>(n));
          q.label.assign(q.bytes.begin() + 13, q.bytes.begin() + 13 + q.bytes[12]);
          MutexLock lk(mu_);
          asked_[q.label]++;
          held.push_back(std::move(q));
        }
      }
      MutexLock lk(mu_);
      for (auto it = held.begin(); it != held.end();) {
        if (std::find(free_.begin(), free_.end(), it->label) == free_.end()) {
          ++it;
          continue;
        }
        answer(*it);
        it = held.erase(it);
      }
    }
  }
  void answer(Query& q) {
    q.bytes[2] |= 0x80;                                          // a response
    q.bytes[3] = static_cast<uint8_t>((q.bytes[3] & 0x70) | 3);  // NXDOMAIN
    sendto(fd_, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), q.len);
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Mutex mu_;
  std::map<std::string, size_t> asked_ GUARDED_BY(mu_);
  std::vector<std::string> free_ GUARDED_BY(mu_);
};

// Waits (boundedly) until pred holds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return pred();
}

// The lookups of names: they hang on the name server, never on the loop.
TEST(ConnectJobLookup, HungLookupsHoldUpNoConnectAndOutliveTheirLoop) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  if (!testing::enterPrivateNetns()) GTEST_SKIP() << "needs a network namespace of its own";
  testing::TempDir dir;
  std::string conf = dir.file("resolv.conf");
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  ASSERT_EQ(mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  HeldNameServer dns;
  ASSERT_TRUE(dns.ok());
  auto [ln, lerr] = Listener::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(ln);

  auto dials = std::make_unique<Dials>();
  const size_t threads = threadCount();
  // Lookups of one name under way together share one lookup worker.
  std::vector<std::shared_ptr<Outcome>> named;
  for (int i = 0; i < 50; i++) named.push_back(dials->start("held.vd-test:80"));
  dials->onLoop([] {});  // behind every dial's start
  ASSERT_TRUE(eventually([&] { return dns.queries("held") > 0; }));
  EXPECT_EQ(threadCount(), threads + 1);

  auto live = dials->start("127.0.0.1:" + std::to_string(ln->port()));
  ASSERT_TRUE(live->arrived->waitFor(seconds(30)));
  EXPECT_TRUE(live->connected) << live->err.message();
  for (auto& n : named) EXPECT_FALSE(n->arrived->isSet());

  // Answered, every dial of the name fails as a lookup does.
  dns.letGo("held");
  for (auto& n : named) {
    ASSERT_TRUE(n->arrived->waitFor(seconds(30)));
    EXPECT_EQ(n->err.message(), "dial tcp held.vd-test:80: lookup held.vd-test: no such host");
  }

  // A lookup whose loop has gone before its answer: the answer is dropped.
  auto orphan = dials->start("orphan.vd-test:80");
  ASSERT_TRUE(eventually([&] { return dns.queries("orphan") > 0; }));
  const size_t withLoop = threadCount();
  dials.reset();
  dns.letGo("orphan");
  // The loop's thread has ended; the lookup's worker waits a while for more
  // names.
  EXPECT_TRUE(eventually([&] { return threadCount() == withLoop - 1; }));
  EXPECT_FALSE(orphan->arrived->isSet());
}

}  // namespace
}  // namespace vd
