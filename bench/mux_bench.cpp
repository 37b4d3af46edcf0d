// vd-bench-mux [-streams N] [-mb MB] [-runs R] [-idle K]
//
// Throughput of the multiplexer on loopback, in a private network namespace:
// N streams over 1 and 3 tunnels to the server program, each way, against
// the same bytes over one plain TLS 1.3 connection in the same run; the stall
// of a stream when one of three tunnels is killed mid-transfer; and a bulk
// stream beside K idle ones. Prints one line per figure.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/spawn.h"
#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/json/json_get.h"
#include "core/mux/session.h"
#include "core/net/socket.h"
#include "core/sync/thread.h"
#include "core/tlsutil/tlsutil.h"
#include "support/sandbox.h"
#include "support/tunnel.h"

namespace {

using namespace vd;
using namespace std::chrono_literals;

constexpr size_t kPiece = 64 * 1024;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}
double mbps(uint64_t bytes, double secs) { return secs > 0 ? bytes / 1e6 / secs : 0; }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- one plain TLS connection ----

// Request: 'D' or 'U' and a 64-bit length. 'D': the server sends that many
// bytes and ends its side; 'U': it reads that many and answers one byte.
void plainServer(Listener& ln, const tlsutil::Cert& cert) {
  auto [cfg, err] = tlsutil::MakeServerConfig(cert.certPem, cert.keyPem);
  if (err) return;
  for (;;) {
    auto [tcp, aerr] = ln.Accept();
    if (aerr) return;
    auto holder = std::make_shared<std::unique_ptr<SocketConn>>(std::move(tcp));
    // No thread: the client's run fails, and says so.
    (void)spawn([holder, cfg = cfg] {
      auto [conn, herr] = tlsutil::serverHandshake(Context::background(), std::move(*holder), cfg);
      if (herr) return;
      uint8_t req[9];
      if (readFull(*conn, req, sizeof req)) return;
      uint64_t n = 0;
      for (int i = 1; i < 9; i++) n = n << 8 | req[i];
      Bytes buf(kPiece, 0x5a);
      if (req[0] == 'D') {
        for (uint64_t off = 0; off < n; off += kPiece) {
          if (conn->Write(buf.data(), std::min<uint64_t>(kPiece, n - off)).err) break;
        }
        // A failed end shows as a short transfer on the other side.
        (void)conn->CloseWrite();
      } else {
        uint64_t got = 0;
        while (got < n) {
          IoResult r = conn->Read(buf.data(), std::min<uint64_t>(kPiece, n - got));
          if (r.err) break;
          got += r.n;
        }
        uint8_t k = 'k';
        conn->Write(&k, 1);
      }
      conn->Close();
    });
  }
}

struct Setup {
  std::string plainAddr, muxAddr;
  tlsutil::ClientConfigPtr tls;
  Bytes key;
};

std::unique_ptr<Conn> dialPlain(const Setup& su) {
  auto ctx = Context::withTimeout(Context::background(), 10s);
  auto [tcp, err] = dialTcp(ctx, su.plainAddr);
  if (err) return nullptr;
  auto [conn, herr] = tlsutil::clientHandshake(ctx, std::move(tcp), su.tls);
  return herr ? nullptr : std::move(conn);
}

// Seconds for n bytes one way over one plain TLS connection; < 0 on failure.
double plainRun(const Setup& su, bool download, uint64_t n) {
  auto conn = dialPlain(su);
  if (!conn) return -1;
  uint8_t req[9] = {static_cast<uint8_t>(download ? 'D' : 'U')};
  for (int i = 0; i < 8; i++) req[8 - i] = static_cast<uint8_t>(n >> (8 * i));
  Bytes buf(kPiece, 0x33);
  auto t0 = Clock::now();
  if (conn->Write(req, sizeof req).err) return -1;
  if (download) {
    uint64_t got = 0;
    for (;;) {
      IoResult r = conn->Read(buf.data(), buf.size());
      if (r.err) break;
      got += r.n;
    }
    if (got != n) return -1;
  } else {
    for (uint64_t off = 0; off < n; off += kPiece) {
      if (conn->Write(buf.data(), std::min<uint64_t>(kPiece, n - off)).err) return -1;
    }
    uint8_t k;
    if (readFull(*conn, &k, 1)) return -1;
  }
  double s = secondsSince(t0);
  conn->Close();
  return s;
}

// ---- the multiplexer ----

struct Bonded {
  std::shared_ptr<mux::Session> s;
  std::vector<std::shared_ptr<mux::Tunnel>> tunnels;

  bool start(const Setup& su, int n) {
    SessionId sid;
    if (!randomBytes(sid.data(), sid.size())) return false;
    s = mux::NewSession(sid);
    for (int i = 0; i < n; i++) {
      auto ctx = Context::withTimeout(Context::background(), 10s);
      auto t =
          standin::startTunnel(ctx, su.muxAddr, su.tls, su.key, sid, "bench " + std::to_string(i));
      if (t.err) {
        std::fprintf(stderr, "tunnel: %s: %s\n", t.stage.c_str(), t.err.message().c_str());
        return false;
      }
      tunnels.push_back(s->AddTunnel(ConnPtr(std::move(t.conn))));
    }
    return true;
  }
  ~Bonded() {
    if (s) s->Close();
    mux::waitTunnelTasks(after(10s));
  }
};

// Reads n bytes of "velquin:down", or writes n bytes to "velquin:up" and
// waits for the server's end of the stream. False on any failure.
bool streamRun(mux::Session& s, bool download, uint64_t n) {
  auto [st, err] = s.Open(download ? "velquin:down" : "velquin:up");
  if (err) return false;
  Bytes buf(kPiece, 0x44);
  bool ok = true;
  if (download) {
    uint64_t got = 0;
    while (got < n) {
      IoResult r = st->Read(buf.data(), buf.size());
      if (r.err) {
        ok = false;
        break;
      }
      got += r.n;
    }
  } else {
    for (uint64_t off = 0; off < n && ok; off += kPiece) {
      ok = !st->Write(buf.data(), std::min<uint64_t>(kPiece, n - off)).err;
    }
    ok = ok && !st->CloseWrite();
    IoResult r = st->Read(buf.data(), buf.size());
    ok = ok && r.err.is_eof();
  }
  st->Close();
  return ok;
}

// Seconds for `streams` streams of `each` bytes at once; < 0 on failure.
double muxRun(const Setup& su, int tunnels, int streams, bool download, uint64_t each) {
  Bonded b;
  if (!b.start(su, tunnels)) return -1;
  std::atomic<bool> ok{true};
  std::vector<std::thread> ths;
  auto t0 = Clock::now();
  for (int i = 0; i < streams; i++) {
    ths.emplace_back([&] {
      if (!streamRun(*b.s, download, each)) ok = false;
    });
  }
  for (auto& t : ths) t.join();
  double secs = secondsSince(t0);
  return ok ? secs : -1;
}

// The longest pause of one stream's progress around a kill of one of three
// tunnels, and the longest pause before it, in milliseconds.
std::pair<double, double> stallRun(const Setup& su, bool download) {
  Bonded b;
  if (!b.start(su, 3)) return {-1, -1};
  auto [st, err] = b.s->Open(download ? "velquin:down" : "velquin:up");
  if (err) return {-1, -1};
  std::vector<Clock::time_point> marks;
  marks.reserve(1 << 22);
  std::atomic<bool> stop{false};
  std::thread io([&, &st = st] {
    Bytes buf(kPiece, 0x55);
    while (!stop) {
      IoResult r = download ? st->Read(buf.data(), buf.size()) : st->Write(buf.data(), buf.size());
      if (r.err) break;
      marks.push_back(Clock::now());
    }
  });
  auto t0 = Clock::now();
  std::this_thread::sleep_for(1500ms);
  auto killAt = Clock::now();
  b.tunnels[1]->Kill();
  std::this_thread::sleep_for(2000ms);
  stop = true;
  st->Close();
  io.join();
  double before = 0, around = 0;
  for (size_t i = 1; i < marks.size(); i++) {
    double gap = std::chrono::duration<double, std::milli>(marks[i] - marks[i - 1]).count();
    if (marks[i - 1] >= t0 + 300ms && marks[i] < killAt) before = std::max(before, gap);
    if (marks[i] >= killAt) around = std::max(around, gap);
  }
  if (marks.empty() || marks.back() < killAt + 1500ms) return {-1, -1};  // never recovered
  return {around, before};
}

// A bulk download beside `idle` streams whose readers wait for data that
// never comes; MB/s.
double idleRun(const Setup& su, int idle, uint64_t bytes) {
  Bonded b;
  if (!b.start(su, 1)) return -1;
  std::vector<std::shared_ptr<mux::Stream>> quiet;
  std::vector<std::thread> readers;
  for (int i = 0; i < idle; i++) {
    auto [st, err] = b.s->Open("velquin:up");
    if (err) return -1;
    quiet.push_back(st);
    readers.emplace_back([st = st] {
      uint8_t c;
      st->Read(&c, 1);
    });
  }
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  bool ok = streamRun(*b.s, true, bytes);
  double secs = secondsSince(t0);
  for (auto& st : quiet) st->Close();
  for (auto& t : readers) t.join();
  return ok ? mbps(bytes, secs) : -1;
}

int arg(int argc, char** argv, const char* name, int dflt) {
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  return dflt;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = arg(argc, argv, "-streams", 8);
  const int mb = arg(argc, argv, "-mb", 64);
  const int runs = std::max(1, arg(argc, argv, "-runs", 3));
  const int idle = arg(argc, argv, "-idle", 200);
  const uint64_t each = static_cast<uint64_t>(mb) << 20;
  const uint64_t total = each * streams;

  ::signal(SIGPIPE, SIG_IGN);
  if (!testing::enterPrivateNetns()) {
    std::fprintf(stderr, "vd-bench-mux: needs root for a private network namespace\n");
    return 1;
  }
  auto [cert, cerr] = tlsutil::MakeCert();
  if (cerr) return 1;
  Setup su;
  su.tls = tlsutil::Client(cert.pin);
  Error rerr;
  std::tie(su.key, rerr) = randomBytes(32);
  if (rerr) return 1;

  // Both servers run in processes of their own, as the real server would.
  auto [ln, lerr] = Listener::listenTcp("127.0.0.1", 0);
  if (lerr) return 1;
  su.plainAddr = "127.0.0.1:" + std::to_string(ln->port());
  bench::Child plain;
  if (!plain.fork([&ln = ln, &cert = cert] { plainServer(*ln, cert); })) return 1;
  ln.reset();

  testing::TempDir dir;
  Json cfg = {{"cert", cert.certPem},
              {"key", cert.keyPem},
              {"listen", "127.0.0.1:0"},
              {"tokens", {hexEncode(su.key)}}};
  if (writeFileAtomic(dir.file("server.json"), cfg.dump())) return 1;
  auto self = selfExePath();
  std::string exe = self ? *self : std::string(argv[0]);
  // The test build: the same server, on any free port.
  std::string server = exe.substr(0, exe.rfind('/') + 1) + "vd-standin-server";
  bench::Child srv;
  if (!srv.exec({server, "-config", dir.file("server.json")})) return 1;
  std::string line = srv.readLine();
  if (line.rfind("listening ", 0) != 0) {
    std::fprintf(stderr, "vd-bench-mux: the stand-in did not start (%s)\n", server.c_str());
    return 1;
  }
  su.muxAddr = "127.0.0.1:" + line.substr(line.rfind(':') + 1);

  // One case alone, for profiling: plain-down, plain-up, mux1-down, mux3-up, ...
  std::string one;
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == "-case") one = argv[i + 1];
  if (!one.empty()) {
    bool down = one.size() > 5 && one.substr(one.size() - 5) == "-down";
    double secs = one.rfind("plain", 0) == 0 ? plainRun(su, down, total)
                                             : muxRun(su, one[3] - '0', streams, down, each);
    std::printf("%s: %.0f MB/s\n", one.c_str(), mbps(total, secs));
    return 0;
  }
  std::printf("vd-bench-mux: %d streams x %d MiB each way, loopback, %u cores, median of %d runs\n",
              streams, mb, std::thread::hardware_concurrency(), runs);
  for (bool down : {true, false}) {
    const char* dirName = down ? "download" : "upload";
    std::vector<double> p, m1, m3;
    for (int r = 0; r < runs; r++) {
      p.push_back(mbps(total, plainRun(su, down, total)));
      m1.push_back(mbps(total, muxRun(su, 1, streams, down, each)));
      m3.push_back(mbps(total, muxRun(su, 3, streams, down, each)));
    }
    double pm = median(p), a = median(m1), c = median(m3);
    std::printf(
        "%-8s plain TLS 1.3: %7.0f MB/s | 1 tunnel: %7.0f MB/s (%.2f x plain) | "
        "3 tunnels: %7.0f MB/s (%.2f x plain, %.2f x 1 tunnel)\n",
        dirName, pm, a, pm > 0 ? a / pm : 0, c, pm > 0 ? c / pm : 0, a > 0 ? c / a : 0);
    std::fflush(stdout);
  }
  for (bool down : {true, false}) {
    std::printf("stall, %s, one of 3 tunnels killed:", down ? "download" : "upload  ");
    for (int r = 0; r < runs; r++) {
      auto [around, before] = stallRun(su, down);
      std::printf(" %.0f ms (before: %.0f ms)%s", around, before, r + 1 < runs ? "," : "\n");
    }
    std::fflush(stdout);
  }
  double busy0 = idleRun(su, 0, total), busyK = idleRun(su, idle, total);
  std::printf(
      "bulk download, 1 tunnel: alone %.0f MB/s, beside %d idle streams %.0f MB/s (%.2f x)\n",
      busy0, idle, busyK, busy0 > 0 ? busyK / busy0 : 0);
  return 0;
}
