#pragma once

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sync/mutex.h"
#include "shell/src/app_state.h"

namespace vd::shell {

// What the supervisor needs of the rest of the shell.
class CoreHost {
 public:
  virtual ~CoreHost() = default;
  // One line of the core for the page; called from any thread, in the order
  // the core wrote them.
  virtual void handle_core_line(std::string line) = 0;
  virtual std::string core_program() = 0;
  virtual std::string data_dir() = 0;
};

// The line the page gets when the core program cannot be started.
inline constexpr char kMissingCoreLine[] =
    "{\"ev\":\"fatal\",\"msg\":\"Der Velquin-Drasso-Kern fehlt in der App. Bitte neu "
    "installieren.\"}";

// Starts, feeds, watches, restarts and stops the core. Uses no window
// toolkit: every call may come from any thread.
class CoreSupervisor {
 public:
  // Times of the supervision.
  static constexpr auto kQuitWait = std::chrono::seconds(6);     // quit obeyed within
  static constexpr auto kPoll = std::chrono::milliseconds(100);  // between checks
  static constexpr auto kRestartPause = std::chrono::milliseconds(1500);
  static constexpr auto kRestoreLimit = std::chrono::seconds(10);  // a hung restore run
  static constexpr auto kEndWait = std::chrono::seconds(6);        // output closed, process lives
  static constexpr auto kWriteStall = std::chrono::seconds(5);  // core takes no input: input closed

  CoreSupervisor(AppState& state, CoreHost& host) : state_(state), host_(host) {}
  // Stops a core that still runs and waits for every output reader.
  ~CoreSupervisor();
  CoreSupervisor(const CoreSupervisor&) = delete;
  CoreSupervisor& operator=(const CoreSupervisor&) = delete;

  // Makes sure a core runs: spawns one with its output reader, or asks the
  // running one for its state.
  void start_core();
  // Asks the core to quit, terminates it when it does not, then runs the
  // restore run. With quitting, no core is ever restarted automatically.
  void stop_core(bool quitting);
  // The core's restore run, waited for (a hung one is killed).
  void run_restore();
  // Queues one command line (compact JSON, keys sorted) for the core's
  // writer and returns at once. Dropped without a core; a failed write
  // closes the input until the next start.
  void send_to_core(const nlohmann::json& value);
  // Whether a core process is recorded.
  bool has_core();

 private:
  void read_core_output(std::unique_ptr<OutputPipe> out, uint64_t generation);
  void after_output_end(uint64_t generation);

  // One output reader per start. A reader that has ended is joined at the
  // next start, so restarts without end leave no threads or stacks behind.
  struct Reader {
    std::thread thread;
    bool done = false;  // guarded by readers_mu_
  };
  void reap_readers_locked() REQUIRES(readers_mu_);

  AppState& state_;
  CoreHost& host_;
  Mutex readers_mu_;
  std::list<Reader> readers_ GUARDED_BY(readers_mu_);
};

}  // namespace vd::shell
