// Benchmark of the local proxy, side by side with direct connections:
// CONNECT set-up time, bulk throughput both ways, and the core's resident
// memory with 1,000 idle CONNECT tunnels.
//
// Runs the real core (in a network namespace of its own, with a temporary
// home) and a loopback echo/bulk server in this process.
//   proxy_bench [path of velquin-drasso-core] [set-up rounds] [MiB per transfer]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kProxyPort = 52577;
const char kConnectOk[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "proxy_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int dialTo(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int dialLocal(int port) { return dialTo("127.0.0.1", port); }

void sendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) die("send");
    c += w;
    n -= static_cast<size_t>(w);
  }
}

void recvExact(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) die("recv");
    c += r;
    n -= static_cast<size_t>(r);
  }
}

// The target server. The first byte of a connection picks its job:
// 'e' echo, 'u' swallow until the end then answer one byte, 'd' send the
// announced number of bytes (8 bytes, little-endian) and close.
class TargetServer {
 public:
  // Listens on ip, inside the named network namespace when one is given.
  TargetServer(std::string ip, const std::string& netns = "") : ip_(std::move(ip)) {
    std::thread([this, netns] {
      if (!netns.empty()) {
        int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) die("setns");
        ::close(ns);
      }
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, ip_.c_str(), &sa.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind");
      if (::listen(fd_, 4096) != 0) die("listen");
      socklen_t len = sizeof sa;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_.store(ntohs(sa.sin_port));
      loop();
    }).detach();
    while (port_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string& ip() const { return ip_; }
  int port() const { return port_.load(); }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([c] { serve(c); }).detach();
    }
  }
  static void serve(int c) {
    char job;
    if (::recv(c, &job, 1, 0) == 1) {
      static thread_local std::vector<char> buf(1 << 18);
      if (job == 'e') {
        for (;;) {
          ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
          if (r <= 0) break;
          sendAll(c, buf.data(), static_cast<size_t>(r));
        }
      } else if (job == 'u') {
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        sendAll(c, "k", 1);
      } else if (job == 'd') {
        uint64_t n = 0;
        recvExact(c, &n, sizeof n);
        while (n > 0) {
          size_t k = n < buf.size() ? n : buf.size();
          sendAll(c, buf.data(), k);
          n -= k;
        }
      }
    }
    ::close(c);
  }
  std::string ip_;
  int fd_ = -1;
  std::atomic<int> port_{0};
};

// A connection to the target, directly or through a CONNECT tunnel.
int openTo(const TargetServer& target, bool viaProxy) {
  if (!viaProxy) return dialTo(target.ip(), target.port());
  int fd = dialLocal(kProxyPort);
  if (fd < 0) die("dial proxy");
  std::string req =
      "CONNECT " + target.ip() + ":" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n";
  sendAll(fd, req.data(), req.size());
  char reply[sizeof kConnectOk - 1];
  recvExact(fd, reply, sizeof reply);
  if (std::memcmp(reply, kConnectOk, sizeof reply) != 0) die("CONNECT answer");
  return fd;
}

// One set-up: connect (through the tunnel), one byte there and back, close.
double setupMicros(const TargetServer& target, bool viaProxy) {
  auto t0 = Clock::now();
  int fd = openTo(target, viaProxy);
  if (fd < 0) die("dial target");
  char b = 'e';
  sendAll(fd, &b, 1);
  b = 'x';
  sendAll(fd, &b, 1);
  recvExact(fd, &b, 1);
  auto t1 = Clock::now();
  ::close(fd);
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

struct Stats {
  double median, mean, p90;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], sum / static_cast<double>(v.size()), v[v.size() * 9 / 10]};
}

// MB/s (decimal) of one bulk transfer of `bytes`.
double upload(const TargetServer& target, bool viaProxy, uint64_t bytes) {
  static std::vector<char> buf(1 << 18, 'u');
  int fd = openTo(target, viaProxy);
  auto t0 = Clock::now();
  sendAll(fd, "u", 1);
  for (uint64_t left = bytes; left > 0;) {
    size_t k = left < buf.size() ? left : buf.size();
    sendAll(fd, buf.data(), k);
    left -= k;
  }
  ::shutdown(fd, SHUT_WR);
  char ack;
  recvExact(fd, &ack, 1);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return static_cast<double>(bytes) / s / 1e6;
}

double download(const TargetServer& target, bool viaProxy, uint64_t bytes) {
  static std::vector<char> buf(1 << 18);
  int fd = openTo(target, viaProxy);
  auto t0 = Clock::now();
  sendAll(fd, "d", 1);
  sendAll(fd, &bytes, sizeof bytes);
  uint64_t got = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (got != bytes) die("short download");
  return static_cast<double>(bytes) / s / 1e6;
}

long statusKb(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

pid_t startCore(const std::string& core, const std::string& home, int& stdinFd) {
  std::string dir = home + "/data";
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                  "GSETTINGS_BACKEND=keyfile", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = core, a1 = "--dir";
  char* argv[] = {a0.data(), a1.data(), dir.data(), nullptr};
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, core.c_str(), &fa, nullptr, argv, envp.data()) != 0) die("spawn core");
  ::close(in[0]);
  stdinFd = in[1];
  for (int i = 0; i < 200; i++) {
    int fd = dialLocal(kProxyPort);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("the core does not listen");
}

void measure(const char* where, const TargetServer& target, int rounds, uint64_t mib) {
  std::printf("== %s\n", where);
  // Warm up both paths, then alternate so both see the same machine load.
  for (int i = 0; i < 200; i++) {
    setupMicros(target, false);
    setupMicros(target, true);
  }
  std::vector<double> direct, proxied;
  for (int i = 0; i < rounds; i++) {
    direct.push_back(setupMicros(target, false));
    proxied.push_back(setupMicros(target, true));
  }
  Stats d = stats(direct), p = stats(proxied);
  std::printf("CONNECT set-up (connect + 1-byte round trip), %d rounds, microseconds\n", rounds);
  std::printf("  direct   median %7.1f  mean %7.1f  p90 %7.1f\n", d.median, d.mean, d.p90);
  std::printf("  proxy    median %7.1f  mean %7.1f  p90 %7.1f\n", p.median, p.mean, p.p90);
  std::printf("  ratio    median %7.2fx mean %7.2fx (goal <= 1.2x)\n", p.median / d.median,
              p.mean / d.mean);

  uint64_t bytes = mib << 20;
  double bestUp[2] = {0, 0}, bestDown[2] = {0, 0};
  for (int run = 0; run < 3; run++) {
    for (int via = 0; via < 2; via++) {
      bestUp[via] = std::max(bestUp[via], upload(target, via, bytes));
      bestDown[via] = std::max(bestDown[via], download(target, via, bytes));
    }
  }
  std::printf("Bulk throughput, %llu MiB per transfer, best of 3, MB/s\n",
              static_cast<unsigned long long>(mib));
  std::printf("  upload   direct %8.1f  proxy %8.1f  ratio %.2fx (goal >= 0.9x)\n", bestUp[0],
              bestUp[1], bestUp[1] / bestUp[0]);
  std::printf("  download direct %8.1f  proxy %8.1f  ratio %.2fx (goal >= 0.9x)\n", bestDown[0],
              bestDown[1], bestDown[1] / bestDown[0]);
}

void idleTunnels(pid_t core, const TargetServer& target) {
  long rss0 = statusKb(core, "VmRSS:");
  long thr0 = statusKb(core, "Threads:");
  std::vector<int> idle;
  for (int i = 0; i < 1000; i++) {
    int fd = openTo(target, true);
    char b[2] = {'e', 'x'};
    sendAll(fd, b, 2);
    recvExact(fd, b, 1);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = statusKb(core, "VmRSS:");
  long thr1 = statusKb(core, "Threads:");
  std::printf("== core resident memory\n");
  std::printf("  before the tunnels  %7ld KiB, %ld threads\n", rss0, thr0);
  std::printf("  1,000 idle tunnels  %7ld KiB, %ld threads (%.1f KiB per tunnel)\n", rss1, thr1,
              static_cast<double>(rss1 - rss0) / 1000.0);
  for (int fd : idle) ::close(fd);
}

// A second namespace behind a veth pair shaped by tbf to `rate` both ways.
std::string makeShapedLink(const std::string& rate) {
  std::string ns = "vdbench" + std::to_string(getpid());
  std::string tbf = " root tbf rate " + rate + " burst 1mb latency 50ms";
  std::string cmd = "ip netns add " + ns +
                    " && ip link add vdb0 type veth peer name vdb1"
                    " && ip link set vdb1 netns " + ns +
                    " && ip addr add 10.77.0.1/24 dev vdb0 && ip link set vdb0 up"
                    " && tc qdisc add dev vdb0" + tbf +
                    " && ip netns exec " + ns + " sh -c 'ip link set lo up"
                    " && ip addr add 10.77.0.2/24 dev vdb1 && ip link set vdb1 up"
                    " && tc qdisc add dev vdb1" + tbf + "'";
  if (vd::testing::sh(cmd) != 0) die("shaped link");
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  std::string core = argc > 1 ? argv[1] : "build/bin/velquin-drasso-core";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  std::string rate = argc > 4 ? argv[4] : "1gbit";
  if (!vd::testing::enterPrivateNetns()) die("a network namespace of its own (run as root)");
  signal(SIGPIPE, SIG_IGN);
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  vd::testing::TempDir home;
  int coreIn;
  pid_t pid = startCore(core, home.path(), coreIn);

  TargetServer local("127.0.0.1");
  measure("target on loopback (no link: the proxy's own cost)", local, rounds, mib);

  std::string ns = makeShapedLink(rate);
  TargetServer remote("10.77.0.2", ns);
  std::string where = "target behind a veth link shaped to " + rate;
  uint64_t shapedMib = std::min<uint64_t>(mib, 256);
  measure(where.c_str(), remote, rounds / 4 > 0 ? rounds / 4 : 1, shapedMib);

  idleTunnels(pid, local);

  ::close(coreIn);  // the end of its input ends the core
  int st;
  waitpid(pid, &st, 0);
  vd::testing::sh("ip netns del " + ns);
  return 0;
}
