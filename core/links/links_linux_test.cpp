// The adapter reader, the counters and dialOn against real interfaces: each
// test runs in a private network namespace of its own, with veth pairs whose
// far ends live in a second namespace that plays the internet.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "core/base/test_seams_testing.h"
#include "core/links/links.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using std::chrono::milliseconds;
using testing::sh;

// A second network namespace, held by a child process. It has no name and
// goes away with the child, which the kernel kills when this process ends, so
// nothing is left behind by a failed or crashed test and runs never collide.
class PeerNs {
 public:
  PeerNs() {
    int p[2];
    if (pipe(p) != 0) return;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char ok = getppid() == parent && unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      if (write(p[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(p[1]);
    char ok = 0;
    ok_ = pid_ > 0 && read(p[0], &ok, 1) == 1 && ok == 1;
    close(p[0]);
    if (ok_) ok_ = run("ip link set lo up") == 0;
  }
  ~PeerNs() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  std::string pid() const { return std::to_string(pid_); }
  int run(const std::string& cmd) const {
    return sh("nsenter --net=/proc/" + pid() + "/ns/net " + cmd);
  }
  // Runs fn on a thread inside the namespace; sockets made there stay there.
  void inside(const std::function<void()>& fn) const {
    std::thread t([&] {
      int fd = open(("/proc/" + pid() + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      fn();
    });
    t.join();
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Runs the shell lines and fails the test on the first that does not succeed.
#define SH(cmd) ASSERT_EQ(sh(cmd), 0) << (cmd)
#define PEER(cmd) ASSERT_EQ(peer_->run(cmd), 0) << (cmd)

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::enterPrivateNetns()) GTEST_SKIP() << "no network namespaces here";
    peer_ = std::make_unique<PeerNs>();
    ASSERT_TRUE(peer_->ok());
    // No IPv6 chatter (router and neighbour solicitations) on new links, so
    // byte counters move only with the test's own traffic.
    const std::string noV6 = "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'";
    SH(noV6);
    PEER(noV6);
  }

  // A veth named `name` at `index` with `ip`/24, its far end up in the peer
  // namespace with the .1 address of the same net.
  void veth(const std::string& name, int index, const std::string& net, bool up = true,
            bool peerUp = true) {
    const std::string far = "p" + std::to_string(index);
    SH("ip link add " + name + " index " + std::to_string(index) + " type veth peer name " + far +
       " netns " + peer_->pid());
    if (!net.empty()) {
      SH("ip addr add " + net + ".2/24 dev " + name);
      PEER("ip addr add " + net + ".1/24 dev " + far);
    }
    if (peerUp) {
      PEER("ip link set " + far + " up");
    }
    if (up) {
      SH("ip link set " + name + " up");
      // The carrier comes a moment after the link is up, later on a loaded
      // machine: what the adapter reader sees must not depend on that.
      if (peerUp) waitRunning(name);
    }
  }

  static void waitRunning(const std::string& name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool running = false;
    while (!running && std::chrono::steady_clock::now() < end) {
      running = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
      if (!running) std::this_thread::sleep_for(milliseconds(5));
    }
    ::close(fd);
    ASSERT_TRUE(running) << name << " never got its carrier";
  }

  // The links are the namespace's adapters, whatever the environment says.
  testing::ScopedTestSeams seams_;
  std::unique_ptr<PeerNs> peer_;
};

// An attached tun or tap device: up and running while the handle is open.
class TunDev {
 public:
  TunDev(const std::string& name, bool tap) {
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>((tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TunDev() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string ipsText(const std::vector<std::array<uint8_t, 4>>& v) {
  std::string out;
  for (auto& a : v) out += IpAddr::v4(a).str() + " ";
  return out;
}

TEST_F(NetnsTest, ReaderListsWhatWasBuilt) {
  veth("eth1", 100, "10.1.0");
  SH("ip route add default via 10.1.0.1 dev eth1");
  // A default route in another table counts as well.
  veth("eth2", 101, "10.3.0");
  SH("ip route add default via 10.3.0.1 dev eth2 table 100");
  veth("wlan0", 102, "10.2.0");
  // The kernel lists primaries first (169.254.9.9 is one, of its own net),
  // then secondaries such as 10.2.0.7.
  SH("ip addr add 10.2.0.7/24 dev wlan0");
  SH("ip addr add 169.254.9.9/16 dev wlan0");
  SH("ip route add default via 10.2.0.1 dev wlan0 metric 50");
  // Only a link-local address, but a default route.
  veth("rndis0", 103, "");
  SH("ip addr add 169.254.7.7/16 dev rndis0");
  SH("ip route add default dev rndis0 table 101");
  veth("eth3", 104, "10.4.0");               // no default route
  veth("eth4", 105, "10.5.0", false);        // down
  veth("eth5", 106, "10.6.0", true, false);  // up, but no carrier
  TunDev tun("tun0", false), tap("tap0", true);
  ASSERT_TRUE(tun.ok() && tap.ok());
  for (const char* d : {"tun0", "tap0"}) SH(std::string("ip link set ") + d + " up");
  SH("ip addr add 10.7.0.2/24 dev tun0");
  SH("ip route add default dev tun0 table 102");
  SH("ip addr add 10.8.0.2/24 dev tap0");
  SH("ip route add default via 10.8.0.1 dev tap0 table 103");

  auto [ads, err] = adapters();
  ASSERT_FALSE(err) << err.message();
  struct Want {
    uint32_t type;
    uint32_t oper;
    std::string v4, all;
    bool gw;
    std::string why;
  };
  const std::map<std::string, Want> want = {
      {"lo", {24, 1, "127.0.0.1 ", "127.0.0.1", false, ""}},
      {"eth1", {6, 1, "10.1.0.2 ", "10.1.0.2", true, "verwendet"}},
      {"eth2", {6, 1, "10.3.0.2 ", "10.3.0.2", true, "verwendet"}},
      {"wlan0", {6, 1, "10.2.0.2 10.2.0.7 ", "10.2.0.2 169.254.9.9 10.2.0.7", true, "verwendet"}},
      {"rndis0", {6, 1, "", "169.254.7.7", true, "keine IPv4-Adresse"}},
      {"eth3", {6, 1, "10.4.0.2 ", "10.4.0.2", false, "kein Internet-Zugang (kein Gateway)"}},
      {"eth4", {6, 2, "10.5.0.2 ", "10.5.0.2", false, "nicht verbunden"}},
      {"eth5", {6, 2, "10.6.0.2 ", "10.6.0.2", false, "nicht verbunden"}},
      {"tun0", {131, 1, "10.7.0.2 ", "10.7.0.2", true, "nicht verwendet"}},
      {"tap0",
       {6, 1, "10.8.0.2 ", "10.8.0.2", true, "virtueller Adapter (VPN/VM) – wird nicht gebündelt"}},
  };
  ASSERT_EQ(ads.size(), want.size());
  for (size_t i = 0; i < ads.size(); i++) {
    const Adapter& a = ads[i];
    SCOPED_TRACE(a.name);
    if (i > 0) {
      EXPECT_LT(ads[i - 1].index, a.index);  // the kernel's order
    }
    ASSERT_EQ(want.count(a.name), 1u);
    const Want& w = want.at(a.name);
    EXPECT_EQ(a.index, static_cast<int>(if_nametoindex(a.name.c_str())));
    EXPECT_EQ(a.ifType, w.type);
    EXPECT_EQ(a.oper, w.oper);
    EXPECT_EQ(ipsText(a.v4), w.v4);
    std::string all;
    for (auto& s : a.all) all += (all.empty() ? "" : " ") + s;
    EXPECT_EQ(all, w.all);
    EXPECT_EQ(a.gw4, w.gw);
  }
  auto desc = [&, &ads = ads](const std::string& n) {
    for (auto& a : ads)
      if (a.name == n) return a.desc;
    return std::string();
  };
  EXPECT_EQ(desc("eth1"), "veth");
  EXPECT_EQ(desc("tun0"), "tun");
  EXPECT_EQ(desc("tap0"), "tun tap device");

  LinkList links = listLinks();
  std::vector<std::string> got;
  for (const Link& l : *links)
    got.push_back(l.Name + "|" + l.Label + "|" + l.Kind + "|" + std::to_string(l.Index) + "|" +
                  l.ipText() + "|" + l.Desc);
  EXPECT_EQ(got, (std::vector<std::string>{"eth1|LAN-Kabel|lan|100|10.1.0.2|veth",
                                           "eth2|LAN-Kabel 2|lan|101|10.3.0.2|veth",
                                           "wlan0|WLAN|wlan|102|10.2.0.2|veth"}));

  std::vector<IfaceDiag> rows = diagIfaces();
  ASSERT_EQ(rows.size(), ads.size() - 1);
  for (size_t i = 0; i < rows.size(); i++) {
    const IfaceDiag& d = rows[i];
    SCOPED_TRACE(d.Name);
    EXPECT_EQ(d.Name, ads[i + 1].name);  // lo comes first and is left out
    EXPECT_EQ(d.Why, want.at(d.Name).why);
    EXPECT_EQ(d.Used, d.Why == "verwendet");
    EXPECT_EQ(d.Up, want.at(d.Name).oper == 1);
    EXPECT_EQ(d.Addrs, ads[i + 1].all);
    EXPECT_EQ(d.Port, ads[i + 1].desc);
  }
}

TEST_F(NetnsTest, AdapterWithoutAddressHasNullAddrs) {
  veth("eth1", 100, "");
  auto [ads, err] = adapters();
  ASSERT_FALSE(err) << err.message();
  std::vector<IfaceDiag> rows = diagOf(ads, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Addrs.has_value());
  EXPECT_EQ(rows[0].Why, "keine IPv4-Adresse");
}

// Sends `count` UDP datagrams of `size` bytes from fd to ip:port.
void sendUdp(int fd, const char* ip, int port, int count, size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &to.sin_addr);
  std::string data(size, 'x');
  for (int i = 0; i < count; i++)
    ASSERT_EQ(sendto(fd, data.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(size));
}

int udpSocket(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(NetnsTest, CountersReadBackPushedBytes) {
  veth("eth1", 100, "10.1.0");
  // Fixed neighbours: no ARP frames besides the test's datagrams.
  SH("ip link set eth1 arp off");
  PEER("ip link set p100 arp off");
  SH("ip neigh replace 10.1.0.1 lladdr 02:00:00:00:01:01 dev eth1 nud permanent");
  PEER("ip link set p100 address 02:00:00:00:01:01");
  SH("ip link set eth1 address 02:00:00:00:01:02");
  PEER("ip neigh replace 10.1.0.2 lladdr 02:00:00:00:01:02 dev p100 nud permanent");

  Link l;
  l.Index = 100;
  int rx = udpSocket("10.1.0.2", 9);
  ASSERT_GE(rx, 0);
  int peerRx = -1, peerTx = -1;
  peer_->inside([&] {
    peerRx = udpSocket("10.1.0.1", 9);
    peerTx = udpSocket("10.1.0.1", 0);
  });
  ASSERT_GE(peerRx, 0);
  IfCounters before = ifCounters(l);
  ASSERT_TRUE(before.ok);

  // Each frame: payload + 8 UDP + 20 IP + 14 Ethernet.
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sendUdp(tx, "10.1.0.1", 9, 20, 1000);
  sendUdp(peerTx, "10.1.0.2", 9, 7, 500);
  IfCounters after = ifCounters(l);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.out - before.out, 20u * 1042u);
  EXPECT_EQ(after.in - before.in, 7u * 542u);
  for (int fd : {rx, tx, peerRx, peerTx}) close(fd);

  SH("ip link del eth1");
  EXPECT_FALSE(ifCounters(l).ok);
  l.Index = 4242;
  EXPECT_FALSE(ifCounters(l).ok);
  l.Index = 0;
  EXPECT_FALSE(ifCounters(l).ok);
}

// Two links to a server at 10.9.9.9 in the peer namespace: eth1 carries the
// main default route, wlan0 (an index above 99,999) a second one with a
// higher metric. Binding wlan0's address alone would still leave via eth1.
class DialTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    veth("eth1", 100, "10.1.0");
    veth("wlan0", 100001, "10.2.0");
    SH("ip route add default via 10.1.0.1 dev eth1");
    SH("ip route add default via 10.2.0.1 dev wlan0 metric 200");
    PEER("ip addr add 10.9.9.9/32 dev lo");
    peer_->inside([&] { server_ = Listener::listenTcp("10.9.9.9", 0).first; });
    ASSERT_TRUE(server_);
    addr_ = "10.9.9.9:" + std::to_string(server_->port());
    a_.Name = "eth1";
    a_.Index = 100;
    a_.IP = std::array<uint8_t, 4>{10, 1, 0, 2};
    b_.Name = "wlan0";
    b_.Index = 100001;
    b_.IP = std::array<uint8_t, 4>{10, 2, 0, 2};
  }
  void TearDown() override {
    if (server_) server_->Close();
  }

  // Dials over the link, writes n bytes; returns the source address the
  // server saw ("" on failure).
  std::string dialAndSend(const Link& l, size_t n) {
    auto [c, err] = dialOn(Context::background(), "tcp", addr_, l);
    EXPECT_FALSE(err) << err.message();
    if (err) return "";
    auto [s, aerr] = server_->Accept();
    EXPECT_FALSE(aerr) << aerr.message();
    if (aerr) return "";
    std::string data(n, 'z');
    std::thread w([&, &c = c] {
      EXPECT_FALSE(c->Write(data).err);
      EXPECT_FALSE(c->CloseWrite());
    });
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    for (;;) {
      IoResult r = s->Read(buf.data(), buf.size());
      got += r.n;
      if (r.err) break;
    }
    w.join();
    EXPECT_EQ(got, n);
    std::string host, port;
    splitHostPort(s->RemoteAddr(), host, port);
    return host;
  }

  std::unique_ptr<Listener> server_;
  std::string addr_;
  Link a_, b_;
};

TEST_F(DialTest, ConnectionLeavesThroughItsLink) {
  IfCounters a0 = ifCounters(a_), b0 = ifCounters(b_);
  EXPECT_EQ(dialAndSend(b_, 200000), "10.2.0.2");
  IfCounters a1 = ifCounters(a_), b1 = ifCounters(b_);
  EXPECT_GE(b1.out - b0.out, 200000u);
  EXPECT_LT(a1.out - a0.out, 2000u);

  EXPECT_EQ(dialAndSend(a_, 100000), "10.1.0.2");
  IfCounters a2 = ifCounters(a_), b2 = ifCounters(b_);
  EXPECT_GE(a2.out - a1.out, 100000u);
  EXPECT_LT(b2.out - b1.out, 2000u);
}

TEST_F(DialTest, SocketSettings) {
  auto [c, err] = dialOn(Context::background(), "tcp", addr_, b_);
  ASSERT_FALSE(err) << err.message();
  auto get = [&, &c = c](int level, int opt) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(c->fd(), level, opt, &v, &len);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get(SOL_SOCKET, SO_BINDTOIFINDEX), 100001);
  EXPECT_EQ(c->LocalAddr().rfind("10.2.0.2:", 0), 0u) << c->LocalAddr();
}

TEST_F(DialTest, MissingInterfaceFails) {
  Link gone = b_;
  gone.Index = 4242;
  auto [c, err] = dialOn(Context::background(), "tcp", addr_, gone);
  ASSERT_TRUE(err);
  EXPECT_FALSE(c);
  EXPECT_NE(err.message().find(std::strerror(ENODEV)), std::string::npos) << err.message();

  // An address the PC no longer has.
  Link lost = b_;
  lost.IP = std::array<uint8_t, 4>{10, 2, 0, 99};
  std::tie(c, err) = dialOn(Context::background(), "tcp", addr_, lost);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bind"), std::string::npos) << err.message();
}

TEST_F(DialTest, LinkWithoutIpDialsPlainly) {
  // wlan0's index, but no address: no pin, so the main route (eth1) is used.
  Link noIp = b_;
  noIp.IP.reset();
  EXPECT_EQ(dialAndSend(noIp, 10), "10.1.0.2");

  // "tcp" means IPv4 only; "tcp6" is passed through.
  auto [l6, lerr] = Listener::listenTcp("::1", 0);
  ASSERT_FALSE(lerr) << lerr.message();
  std::string v6 = "[::1]:" + std::to_string(l6->port());
  auto [c4, err4] = dialOn(Context::background(), "tcp", v6, noIp);
  EXPECT_TRUE(err4);
  auto [c6, err6] = dialOn(Context::background(), "tcp6", v6, noIp);
  EXPECT_FALSE(err6) << err6.message();
}

TEST_F(DialTest, CancelAndDeadlineEndPendingConnect) {
  // Frames to this neighbour go nowhere: the connect stays pending.
  SH("ip neigh replace 10.1.0.99 lladdr 02:00:00:00:00:99 dev eth1 nud permanent");
  const std::string silent = "10.1.0.99:80";

  auto ctx = Context::withCancel(Context::background());
  std::thread canceler([&] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx->cancel();
  });
  auto t0 = Clock::now();
  auto [c, err] = dialOn(ctx, "tcp", silent, a_);
  auto took = Clock::now() - t0;
  canceler.join();
  // Far below the connect's own time-out of minutes, late or not.
  EXPECT_EQ(err.kind(), ErrKind::kCanceled) << err.message();
  EXPECT_LT(took, milliseconds(10000));

  t0 = Clock::now();
  std::tie(c, err) =
      dialOn(Context::withTimeout(Context::background(), milliseconds(300)), "tcp", silent, a_);
  took = Clock::now() - t0;
  EXPECT_EQ(err.kind(), ErrKind::kTimeout) << err.message();
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(10000));
}

TEST_F(DialTest, HostWithNulByteDoesNotResolve) {
  std::string host("10.9.9.9\0.example", 17);
  auto [c, err] =
      dialOn(Context::background(), "tcp", host + ":" + std::to_string(server_->port()), a_);
  EXPECT_TRUE(err);
  EXPECT_FALSE(c);
}

// A name server that never answers: the lookup inside the dial must still end
// when the caller cancels.
TEST(DialLookup, CancelEndsPendingLookup) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(testing::enterPrivateNetns());
  testing::TempDir dir;
  std::string conf = dir.file("resolv.conf");
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  ASSERT_EQ(mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  int dns = udpSocket("127.0.0.1", 53);
  ASSERT_GE(dns, 0);

  auto ctx = Context::withCancel(Context::background());
  std::thread canceler([&] {
    std::this_thread::sleep_for(milliseconds(300));
    ctx->cancel();
  });
  Link l;
  auto t0 = Clock::now();
  auto [c, err] = dialOn(ctx, "tcp", "never-answered.vd-test:80", l);
  auto took = Clock::now() - t0;
  canceler.join();
  EXPECT_EQ(err.kind(), ErrKind::kCanceled) << err.message();
  EXPECT_LT(took, milliseconds(10000)) << "the lookup's own 30 s";
  // The name server was asked, so the lookup really was pending.
  char b[512];
  EXPECT_GT(recv(dns, b, sizeof b, MSG_DONTWAIT), 0);
  close(dns);
}

}  // namespace
}  // namespace vd
