// vd-bench-sink: plain TCP receivers for bench/bond, the yardstick of what
// receiving costs without any multiplexer: one connection per link, one
// thread per connection reading into a 64 KiB buffer, and the process's own
// CPU time (user + system) for the bytes it took.
//
//   vd-bench-sink get HOST:PORT SECONDS DEV...
//       one connection bound to each device, each asking the web target of
//       the bed for an endless GET /bytes/..., read for SECONDS
//   vd-bench-sink listen IP CONNS
//       prints "listening PORT", takes CONNS connections and reads each to
//       its end (the senders are the benchmark's)
//
// Both print one line at the end: "bytes N cpu SECONDS wall SECONDS", the
// CPU and wall time counted from the first connection's first byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 64 * 1024;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The CPU and wall clock at the first received byte of any connection.
struct Start {
  std::once_flag once;
  double cpu = 0;
  Clock::time_point wall;
  void mark() {
    std::call_once(once, [this] {
      cpu = cpuSeconds();
      wall = Clock::now();
    });
  }
};

bool parseAddr(const std::string& hostport, sockaddr_in& sa) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.c_str() + colon + 1)));
  return inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr) == 1;
}

// Reads until the end of the stream or `until`; returns the bytes.
uint64_t drain(int fd, Start& start, Clock::time_point until) {
  std::vector<uint8_t> buf(kPiece);
  uint64_t got = 0;
  for (;;) {
    if (until != Clock::time_point{}) {
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    start.mark();
    got += static_cast<uint64_t>(n);
  }
  return got;
}

int runGet(const std::string& addr, double seconds, const std::vector<std::string>& devs) {
  sockaddr_in sa;
  if (!parseAddr(addr, sa)) return 2;
  Start start;
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ths;
  Clock::time_point until{};
  std::mutex untilMu;
  for (size_t i = 0; i < devs.size(); i++) {
    ths.emplace_back([&, i] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 ||
          setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, devs[i].c_str(), devs[i].size()) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        failed = true;
        if (fd >= 0) close(fd);
        return;
      }
      std::string req = "GET /bytes/1000000000000?seed=" + std::to_string(i) +
                        " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        failed = true;
      {
        std::lock_guard<std::mutex> lk(untilMu);
        if (until == Clock::time_point{})
          until = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
      }
      total += drain(fd, start, until);
      close(fd);
    });
  }
  for (auto& t : ths) t.join();
  if (failed) return 1;
  std::printf("bytes %llu cpu %.4f wall %.4f\n", static_cast<unsigned long long>(total.load()),
              cpuSeconds() - start.cpu,
              std::chrono::duration<double>(Clock::now() - start.wall).count());
  return 0;
}

int runListen(const std::string& ip, int conns) {
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (ln < 0 || inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 ||
      bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ln, 64) != 0)
    return 1;
  socklen_t len = sizeof sa;
  getsockname(ln, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("listening %d\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  Start start;
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> ths;
  for (int i = 0; i < conns; i++) {
    int fd = accept(ln, nullptr, nullptr);
    if (fd < 0) return 1;
    ths.emplace_back([&, fd] {
      total += drain(fd, start, Clock::time_point{});
      close(fd);
    });
  }
  for (auto& t : ths) t.join();
  std::printf("bytes %llu cpu %.4f wall %.4f\n", static_cast<unsigned long long>(total.load()),
              cpuSeconds() - start.cpu,
              std::chrono::duration<double>(Clock::now() - start.wall).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "get" && argc >= 5) {
    return runGet(argv[2], std::atof(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
  }
  if (mode == "listen" && argc == 4) return runListen(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: vd-bench-sink get HOST:PORT SECONDS DEV... | listen IP CONNS\n");
  return 2;
}
