#pragma once

#include <deque>
#include <functional>

#include "core/json/json_get.h"
#include "core/sync/mutex.h"

namespace vd {

struct Core;

// The command side of the line protocol on standard input.

// Runs command objects as they come. The short commands run one after the
// other on the caller's task, in the order they came, so every one gets its
// answer in that order; the long ones (cloud calls, a server probe, a speed
// test) run on a few workers of their own, so a creation that takes minutes
// holds up neither "state" nor "mode". The number of tasks stays bounded
// whatever comes in; a worker that cannot be started is reported, and its
// command then runs on the caller's task rather than being dropped.
class CommandRunner {
 public:
  using Handler = std::function<void(const Json&)>;
  using Spawner = std::function<bool(std::function<void()>)>;
  static constexpr size_t kLongWorkers = 4;
  // Long commands waiting for a worker; beyond them the caller waits.
  static constexpr size_t kMaxWaiting = 256;

  explicit CommandRunner(Handler handle, Spawner spawner = nullptr);
  // Waits for the workers to finish what they took; what still waits is
  // not run.
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  void run(Json cmd);
  static bool isLong(const Json& cmd);

 private:
  void worker();

  const Handler handle_;
  const Spawner spawn_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Json> waiting_ GUARDED_BY(mu_);
  size_t workers_ GUARDED_BY(mu_) = 0;  // started
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
};

// Reads standard input and runs its commands through a CommandRunner; at the
// end of the input or at a line over 1 MiB it shuts the core down.
void commandLoop(Core& core);
// Runs one decoded command object.
void handle(Core& core, const Json& cmd);

// Drops the configured server, without any call to the cloud provider.
void forgetServer(Core& core);

}  // namespace vd
