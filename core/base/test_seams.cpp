#include "core/base/test_seams.h"

#include <atomic>
#include <charconv>
#include <cstdlib>

#include "core/base/files.h"

namespace vd {

namespace {

// A test's own seams while it sets them; read by any thread.
std::atomic<const TestSeams*> gSeams{nullptr};

std::optional<int64_t> portOf(const std::string& v) {
  if (v.empty()) return std::nullopt;
  int64_t port = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), port);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return 0;
  return port;
}

std::optional<std::chrono::milliseconds> millisOf(const std::string& v) {
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  long ms = std::strtol(v.c_str(), &end, 10);
  if (ms <= 0 || *end != '\0') return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// "DOWN,UP", both in milliseconds.
std::optional<TestSeams::Phases> phasesOf(const std::string& v) {
  const size_t comma = v.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto down = millisOf(v.substr(0, comma));
  auto up = millisOf(v.substr(comma + 1));
  if (!down || !up) return std::nullopt;
  return TestSeams::Phases{*down, *up};
}

}  // namespace

TestSeams TestSeams::read(const std::function<std::string(const char*)>& env) {
  TestSeams s;
  s.pingTarget = env("VD_TEST_PING");
  s.routePrivate = !env("VD_TEST_NOPRIVATE").empty();
  s.links = env("VD_TEST_LINKS");
  s.cloudApi = env("VD_HZ_API");
  s.serverPort = portOf(env("VD_HZ_PORT"));
  s.speedService = env("VD_TEST_SPEED");
  s.speedPhases = phasesOf(env("VD_TEST_PHASES"));
  s.installWait = millisOf(env("VD_TEST_INSTALL_WAIT"));
  return s;
}

const TestSeams& testSeams() {
  if (const TestSeams* s = gSeams.load(std::memory_order_acquire)) return *s;
  static const TestSeams fromEnv = TestSeams::read(getEnv);
  return fromEnv;
}

void replaceTestSeams(const TestSeams* seams) { gSeams.store(seams, std::memory_order_release); }

}  // namespace vd
