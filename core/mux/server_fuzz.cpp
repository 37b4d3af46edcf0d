// libFuzzer target: a server session fed frames over one to three tunnels,
// as a peer on the internet may send them: whatever comes, nothing crashes,
// and once every tunnel has taken in its bytes and ended, what the session
// holds stays within its bounds (buffered stream data, streams).
//
// Input: the first byte gives the tunnels (its value modulo 3, plus one) and
// a stream-buffer limit; then frames, each a selector byte (tunnel, type,
// flag), a stream byte, a number byte and a length byte, and that many data
// bytes (an OPEN's target among them); the length byte 255 stands for a
// full 16 KiB chunk.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/mux/frame.h"
#include "core/mux/loops.h"
#include "core/mux/server.h"
#include "core/mux/tunnel.h"
#include "core/net/bufio.h"
#include "core/net/socket.h"

namespace vd::mux {

// The session's guarded state, read under its lock.
class TestPeer {
 public:
  static size_t bufTotal(Session& s) {
    std::lock_guard<std::mutex> l(s.mu_);
    return s.inBufTotal_.load();
  }
  static void setBufLimit(Session& s, size_t n) {
    std::lock_guard<std::mutex> l(s.mu_);
    s.bufLimit_ = n;
  }
  static size_t largestStreamBuf(Session& s) {
    std::lock_guard<std::mutex> l(s.mu_);
    size_t most = 0;
    for (auto& [id, st] : s.streams_) most = std::max(most, st->inBuf_);
    return most;
  }
};

}  // namespace vd::mux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd;
  using namespace vd::mux;
  if (size == 0) return 0;
  const size_t nTunnels = data[0] % 3 + 1;
  const size_t bufLimit = size_t{1} << (12 + data[0] / 3 % 8);  // 4 KiB to 512 KiB

  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> held;  // handed streams, never read
  auto session = ServerSession::make(SessionId{}, [&](std::shared_ptr<Stream> st, std::string) {
    std::lock_guard<std::mutex> l(mu);
    held.push_back(std::move(st));
  });
  TestPeer::setBufLimit(*session, bufLimit);
  std::vector<std::unique_ptr<SocketConn>> peers;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  for (size_t i = 0; i < nTunnels; i++) {
    auto [a, b] = socketPair();
    tunnels.push_back(session->AddTunnel(ConnPtr(std::move(a))));
    peers.push_back(std::move(b));
  }
  // What the tunnels send back is read and dropped, so that no write of
  // theirs waits.
  std::vector<std::thread> drains;
  for (auto& p : peers) {
    drains.emplace_back([c = p.get()] {
      uint8_t buf[65536];
      while (!c->Read(buf, sizeof buf).err) {
      }
    });
  }

  std::vector<BufWriter> writers;
  for (auto& p : peers) writers.emplace_back(*p, 1 << 16);
  static const Bytes kChunk(16384, 0xab);
  size_t off = 1;
  while (off + 4 <= size) {
    const uint8_t sel = data[off], id = data[off + 1], num = data[off + 2], len = data[off + 3];
    off += 4;
    Frame f;
    f.Type = static_cast<uint8_t>(sel / 3 % 6 + 1);
    f.Flag = static_cast<uint8_t>(sel / 18 % 4);
    f.Stream = id;
    f.Num = num < 250 ? num : (uint64_t{1} << (num - 200));
    if (len == 255) {
      f.Data = std::make_shared<const Bytes>(kChunk);
    } else if (len > 0) {
      const size_t k = std::min<size_t>(len, size - off);
      f.Data = std::make_shared<const Bytes>(data + off, data + off + k);
      off += k;
    }
    if (writeFrame(writers[sel % nTunnels], f)) break;
  }
  for (size_t i = 0; i < nTunnels; i++) {
    (void)writers[i].Flush();
    (void)peers[i]->CloseWrite();
  }
  // Each tunnel ends at its end of input (or at a frame it refused), after
  // everything before it was taken in.
  for (auto& t : tunnels) t->Done()->wait();

  if (TestPeer::bufTotal(*session) > bufLimit) std::abort();
  if (TestPeer::largestStreamBuf(*session) > kMaxStreamBuffer) std::abort();
  if (session->StreamCount() > kMaxServerStreams) std::abort();

  session->Close();
  for (auto& p : peers) p->Close();
  for (auto& d : drains) d.join();
  {
    std::lock_guard<std::mutex> l(mu);
    held.clear();
  }
  if (!waitTunnelTasks(after(std::chrono::seconds(30)))) std::abort();
  return 0;
}
