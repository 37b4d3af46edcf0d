#pragma once
// TEMPORARY SHIM for the engine branch; replaced by the real session at merge.
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "core/base/conn.h"
#include "core/base/event.h"

namespace vd::mux {

class Stream : public Conn {
 public:
  IoResult Read(uint8_t*, size_t) override { return {0, errReset()}; }
  IoResult Write(const uint8_t*, size_t) override { return {0, errReset()}; }
  using Conn::Write;
  void Close() override {}
  Error CloseWrite() override { return Error(); }
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
};

class Tunnel {
 public:
  void Kill() {}
  bool Dead() { return true; }
  std::shared_ptr<Event> Done() { return done_; }
  bool IsStalled() { return false; }

 private:
  std::shared_ptr<Event> done_ = Event::make();
};

class Session {
 public:
  std::pair<std::shared_ptr<Stream>, Error> Open(const std::string&) {
    return {nullptr, errSessionClosed()};
  }
  size_t StreamCount() { return 0; }
  void ResetStreams() {}
  void Close() {}
  std::shared_ptr<Tunnel> AddTunnel(ConnPtr) { return std::make_shared<Tunnel>(); }
};

inline std::shared_ptr<Session> NewSession(const std::array<uint8_t, 16>&) {
  return std::make_shared<Session>();
}

}  // namespace vd::mux
