#include "core/pipe/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/net/socket.h"
#include "core/pipe/pipe_testing.h"

namespace vd {
namespace {

using testing::PipeBoth;
using testing::pipeLoop;
using testing::readAll;

// Both ends of a piped pair of sockets: what the application and the target
// server hold.
struct PipedPair {
  std::unique_ptr<SocketConn> app, server;
};

PipedPair startPipe() {
  auto [app, client] = socketPair();
  auto [upstream, server] = socketPair();
  pipeBoth(pipeLoop(), ConnPtr(std::move(client)), ConnPtr(std::move(upstream)));
  return {std::move(app), std::move(server)};
}

TEST_F(PipeBoth, HalfCloseEitherWay) {
  {
    SCOPED_TRACE("client half-closes first");
    PipedPair p = startPipe();
    p.app->Write(std::string("request"));
    EXPECT_FALSE(p.app->CloseWrite());
    EXPECT_EQ(readAll(*p.server), "request");  // the server sees the end
    p.server->Write(std::string("answer after the half-close"));
    p.server->Close();
    EXPECT_EQ(readAll(*p.app), "answer after the half-close");
  }
  {
    SCOPED_TRACE("server half-closes first");
    PipedPair p = startPipe();
    p.server->Write(std::string("banner"));
    EXPECT_FALSE(p.server->CloseWrite());
    EXPECT_EQ(readAll(*p.app), "banner");
    p.app->Write(std::string("still heard"));
    p.app->Close();
    EXPECT_EQ(readAll(*p.server), "still heard");
  }
}

TEST_F(PipeBoth, FailedWriteClosesBoth) {
  PipedPair p = startPipe();
  // The application vanishes: its end reads as a clean end, but writing to
  // it fails, and that must close the server's side too.
  p.app.reset();
  p.server->SetWriteDeadline(after(std::chrono::seconds(5)));
  Error err;
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 4096 && !err; i++) err = p.server->Write(chunk).err;
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.is_timeout());
}

}  // namespace
}  // namespace vd
