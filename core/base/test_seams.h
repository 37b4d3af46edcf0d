#pragma once

// What the tests put in place of the outside world: the targets the core
// would otherwise reach on the internet, the PC's adapters, and waits that
// take minutes. Nothing a user sets. Read from the environment once, at the
// start of the process before any thread (main), and never again: a routed
// connection or a ping asks this struct, not the environment.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vd {

struct TestSeams {
  // VD_TEST_PING (host:port): what the link pings time a TCP connect to, in
  // place of the public resolver. Empty: the resolver.
  std::string pingTarget;
  // VD_TEST_NOPRIVATE (any value): local and private targets are routed like
  // any other, in place of going direct, so a bed on loopback can be bonded.
  bool routePrivate = false;
  // VD_TEST_LINKS ("name=ip,name=ip,..."): the links, in place of the ones
  // the PC's adapters make. Empty: the adapters.
  std::string links;
  // VD_HZ_API: the cloud API's base address, in place of Hetzner's. Empty:
  // Hetzner's.
  std::string cloudApi;
  // VD_HZ_PORT: the port stored for a new server, in place of 443; a value
  // that is not a number gives 0.
  std::optional<int64_t> serverPort;
  // VD_TEST_SPEED: the base address of the direct speed test's service, in
  // place of the public one. Empty: the public one.
  std::string speedService;
  // VD_TEST_PHASES ("<download ms>,<upload ms>", both above 0): the speed
  // test's phases, in place of 9 s and 7 s.
  struct Phases {
    std::chrono::milliseconds down{0};
    std::chrono::milliseconds up{0};
  };
  std::optional<Phases> speedPhases;
  // VD_TEST_INSTALL_WAIT (ms above 0): how long a new server has to answer
  // before it is deleted again, in place of 720 s.
  std::optional<std::chrono::milliseconds> installWait;

  // The seams of these variables; `env` gives a variable's value, empty when
  // unset.
  static TestSeams read(const std::function<std::string(const char*)>& env);
};

// The process's seams. The first call reads the environment; main makes it
// before any thread starts.
const TestSeams& testSeams();

// For tests only (test_seams_testing.h): the seams every later call of
// testSeams() gives. They must stay alive for the rest of the process.
void replaceTestSeams(const TestSeams* seams);

}  // namespace vd
