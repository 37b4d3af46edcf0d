// Benchmark of the local proxy, side by side with direct connections:
// CONNECT set-up time on loopback and on a link with a 2 ms round trip, bulk
// throughput both ways, and the core's resident memory, threads and set-up
// time with none, 1,000 and 10,000 idle CONNECT tunnels held.
//
// Runs the real core (in the "pc" namespace of a test bed of its own, with a
// temporary home), an echo/bulk server in this process and a holding server in
// a child process.
//   proxy_bench [core] [set-up rounds] [MiB per transfer] [link Mbit/s] [most idle tunnels]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

extern char** environ;

#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kProxyPort = 52577;
const char kConnectOk[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "proxy_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Moves the calling thread into a named network namespace.
void enterNetns(const std::string& name) {
  int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) die("setns " + name);
  ::close(ns);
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
      if (!netns.empty()) enterNetns(netns);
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
  std::string runtime = home + "/run";
  if (::mkdir(runtime.c_str(), 0700) != 0) die("mkdir " + runtime);
  std::vector<std::string> env = {"HOME=" + home,
                                  "XDG_CONFIG_HOME=" + home + "/config",
                                  "XDG_DATA_HOME=" + home + "/share",
                                  "XDG_CACHE_HOME=" + home + "/cache",
                                  "XDG_RUNTIME_DIR=" + runtime,
                                  "GSETTINGS_BACKEND=keyfile",
                                  "PATH=/usr/bin:/bin"};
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
  std::printf("  the proxy adds %.1f us (median)\n", p.median - d.median);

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

// The tests' bed (tests/harness/netbed.py) with one link of a 1 ms delay each
// way, shaped by tbf to `mbit` both ways: this benchmark and the core run in
// its "pc" namespace, the target behind the link in its "cloud". The bed's
// process removes both (ending what still runs there) when its input closes.
struct Bed {
  std::string pc, cloud, ip;  // the namespaces and the cloud's service address
  pid_t pid = -1;
  int input = -1;  // the bed process's standard input
};

std::string parentDir(const std::string& path) { return path.substr(0, path.rfind('/')); }

Bed startBed(int mbit) {
  Bed b;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) die("readlink");
  exe[n] = 0;
  // This program is <build>/bin/proxy_bench; the bed finds the delay line there.
  std::string build = parentDir(parentDir(exe));
  std::vector<std::string> env = {"PYTHONPATH=" VD_SOURCE_DIR "/tests", "VD_BUILD=" + build};
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, "PYTHONPATH=", 11) != 0 && std::strncmp(*e, "VD_BUILD=", 9) != 0)
      env.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string rate = std::to_string(mbit), link = "eth0:" + rate + ":" + rate + ":1";
  std::vector<std::string> args = {"/usr/bin/python3", "-m", "harness.netbed", "-links", link,
                                   "-burst",           "1mb"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (posix_spawn(&b.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    die("spawn the bed");
  ::close(out[1]);
  ::close(in[0]);
  b.input = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  char pc[64], cloud[64], ip[64];
  if (std::sscanf(line.c_str(), "ready %63s %63s %63s", pc, cloud, ip) != 3)
    die("the bed did not start");
  b.pc = pc;
  b.cloud = cloud;
  b.ip = ip;
  return b;
}

// Holds connections without a thread each: accepts, sends one byte and keeps
// the connection. Runs in a child process forked before any thread, so the
// held ends do not count against this process's handle limit.
struct Holder {
  pid_t pid = -1;
  int port = 0;
};

Holder startHolder() {
  int ports[2];
  if (pipe2(ports, O_CLOEXEC) != 0) die("pipe");
  Holder h;
  h.pid = fork();
  if (h.pid < 0) die("fork");
  if (h.pid == 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0)
      _exit(1);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    int port = ntohs(sa.sin_port);
    if (::write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0 && ::send(c, "h", 1, MSG_NOSIGNAL) != 1) ::close(c);
    }
  }
  ::close(ports[1]);
  if (::read(ports[0], &h.port, sizeof h.port) != sizeof h.port) die("holder");
  ::close(ports[0]);
  return h;
}

struct Level {
  size_t held;
  long rssKb, threads;
  double openMedian, directMedian;
};

// The core's memory and threads with `held` idle tunnels, and how long a new
// CONNECT (with its round trip) takes beside them.
Level sample(pid_t core, const TargetServer& target, size_t held, int rounds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Level l{held, statusKb(core, "VmRSS:"), statusKb(core, "Threads:"), 0, 0};
  std::vector<double> t, d;
  for (int i = 0; i < rounds; i++) {
    d.push_back(setupMicros(target, false));
    t.push_back(setupMicros(target, true));
  }
  l.openMedian = stats(t).median;
  l.directMedian = stats(d).median;
  return l;
}

void idleTunnels(pid_t core, const TargetServer& echo, const Holder& holder, int rounds,
                 size_t cap) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // The core holds two handles a tunnel (client and target).
  size_t most = rl.rlim_cur > 256 ? (rl.rlim_cur - 256) / 2 : 0;
  size_t big = std::min<size_t>(std::min<size_t>(10000, cap), most);
  for (int i = 0; i < 200; i++) setupMicros(echo, true);
  std::vector<Level> levels;
  levels.push_back(sample(core, echo, 0, rounds));
  std::vector<int> idle;
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(holder.port) + " HTTP/1.1\r\n\r\n";
  for (size_t want : {std::min<size_t>(1000, big), big}) {
    if (want == levels.back().held) continue;
    while (idle.size() < want) {
      int fd = dialLocal(kProxyPort);
      if (fd < 0) die("dial proxy");
      sendAll(fd, req.data(), req.size());
      char reply[sizeof kConnectOk];  // the answer and the holder's byte
      recvExact(fd, reply, sizeof reply);
      if (std::memcmp(reply, kConnectOk, sizeof kConnectOk - 1) != 0) die("CONNECT answer");
      idle.push_back(fd);
    }
    levels.push_back(sample(core, echo, want, rounds));
  }
  std::printf("== idle CONNECT tunnels held by the core (each has carried one byte)\n");
  std::printf("  new CONNECT: set-up as above on loopback, median of %d, microseconds\n", rounds);
  std::printf(
      "  held    RSS KiB  KiB/tunnel  threads  new CONNECT  vs none   direct  vs none  "
      "proxy adds\n");
  for (const Level& l : levels) {
    double per =
        l.held ? static_cast<double>(l.rssKb - levels[0].rssKb) / static_cast<double>(l.held) : 0;
    std::printf("  %5zu  %9ld  %10.2f  %7ld  %11.1f  %6.2fx  %7.1f  %6.2fx  %10.1f\n", l.held,
                l.rssKb, per, l.threads, l.openMedian, l.openMedian / levels[0].openMedian,
                l.directMedian, l.directMedian / levels[0].directMedian,
                l.openMedian - l.directMedian);
  }
  if (big < 10000 && big == most)
    std::printf("  (%zu, not 10,000: this machine allows %llu handles a process)\n", big,
                static_cast<unsigned long long>(rl.rlim_cur));
  for (int fd : idle) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string core = argc > 1 ? argv[1] : "build/bin/velquin-drasso-core";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  int mbit = argc > 4 ? std::atoi(argv[4]) : 1000;
  // A core with a thread or two per connection needs that many threads.
  size_t idleCap = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 10000;
  if (geteuid() != 0) die("network namespaces of its own (run as root)");
  // Before any thread, so that the whole process moves into the bed's pc.
  Bed bed = startBed(mbit);
  int back = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (back < 0) die("open the own namespace");
  enterNetns(bed.pc);
  signal(SIGPIPE, SIG_IGN);
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  Holder holder = startHolder();

  vd::testing::TempDir home;
  int coreIn;
  pid_t pid = startCore(core, home.path(), coreIn);

  TargetServer local("127.0.0.1");
  measure("target on loopback (no link: the proxy's own cost)", local, rounds, mib);

  TargetServer remote(bed.ip, bed.cloud);
  std::string where = "target behind a link with a 2 ms round trip (delay line), " +
                      std::to_string(mbit) + " Mbit/s";
  uint64_t shapedMib = std::min<uint64_t>(mib, 256);
  measure(where.c_str(), remote, rounds / 4 > 0 ? rounds / 4 : 1, shapedMib);

  idleTunnels(pid, local, holder, rounds / 4 > 20 ? rounds / 4 : 20, idleCap);

  ::close(coreIn);  // the end of its input ends the core
  int st;
  waitpid(pid, &st, 0);
  kill(holder.pid, SIGKILL);
  waitpid(holder.pid, &st, 0);
  // Out of the pc first: the bed ends whatever process is left in it.
  if (setns(back, CLONE_NEWNET) != 0) die("setns back");
  ::close(back);
  ::close(bed.input);
  waitpid(bed.pid, &st, 0);
  return 0;
}
