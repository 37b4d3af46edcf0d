#include "shell/src/core_process.h"

#include "shell/src/core_lines.h"

namespace vd::shell {

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `limit` for the child to end, then kills it; reaps it either way.
void wait_at_most(Child& child, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (!child.has_ended()) {
    if (Clock::now() >= deadline) {
      child.kill_and_wait();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.wait();
}

// A command as one line: compact JSON, the keys of every object in ascending
// byte order (std::map keeps them so), and a line feed.
std::string command_line(const nlohmann::json& value) {
  std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

}  // namespace

CoreSupervisor::~CoreSupervisor() {
  {
    MutexLock lock(state_.core_process.mu);
    state_.core_process.value.quitting = true;
  }
  // A reader past its last check may still start one more core: stop that
  // one too before waiting for its reader.
  for (;;) {
    if (has_core()) stop_core(true);
    std::list<Reader> readers;
    {
      MutexLock lock(readers_mu_);
      readers.swap(readers_);
    }
    if (readers.empty()) break;
    // Those still running take readers_mu_ only to mark themselves done, on
    // entries that stay where they are.
    for (auto& r : readers) r.thread.join();
  }
}

bool CoreSupervisor::has_core() {
  MutexLock lock(state_.core_process.mu);
  return state_.core_process.value.child != nullptr;
}

void CoreSupervisor::start_core() {
  std::unique_ptr<OutputPipe> out;
  uint64_t generation;
  {
    MutexLock lock(state_.core_process.mu);
    CoreProcess& cp = state_.core_process.value;
    cp.want_running = true;
    if (cp.child) {
      lock.unlock();
      // A reloaded page asks again; the running core tells it where it stands.
      send_to_core({{"cmd", "state"}});
      return;
    }
    std::optional<PipedChild> spawned =
        spawn_piped(host_.core_program(), {"--dir", host_.data_dir()});
    if (!spawned) {
      lock.unlock();
      host_.handle_core_line(kMissingCoreLine);
      return;
    }
    generation = ++cp.generation;
    cp.stdin_writer = std::make_shared<CoreWriter>(std::move(spawned->in), kWriteStall);
    cp.child = std::move(spawned->child);
    out = std::move(spawned->out);
  }
  MutexLock lock(readers_mu_);
  reap_readers_locked();
  auto reader = readers_.emplace(readers_.end());
  // The new thread marks its entry only under readers_mu_, after it is set.
  reader->thread = std::thread([this, reader, out = std::move(out), generation]() mutable {
    read_core_output(std::move(out), generation);
    MutexLock lock(readers_mu_);
    reader->done = true;
  });
}

void CoreSupervisor::reap_readers_locked() {
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Past its last use of the lock: it only has to return.
    it->thread.join();
    it = readers_.erase(it);
  }
}

void CoreSupervisor::read_core_output(std::unique_ptr<OutputPipe> out, uint64_t generation) {
  LineSplitter lines([this](std::string piece) {
    std::string line = clean_line(piece);
    if (is_event_line(line)) host_.handle_core_line(std::move(line));
  });
  char buf[8192];
  for (;;) {
    long n = out->read(buf, sizeof buf);
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  lines.finish();
  out.reset();
  after_output_end(generation);
}

void CoreSupervisor::after_output_end(uint64_t generation) {
  {
    MutexLock lock(state_.core_process.mu);
    CoreProcess& cp = state_.core_process.value;
    if (cp.generation != generation) return;  // a newer core runs
    // A core that closed its output may still run: without input it ends.
    cp.stdin_writer.reset();
  }
  // Wait for the process without holding the lock, so commands and a stop
  // never hang on a core that closed its output but lives on.
  auto since = Clock::now();
  for (;;) {
    {
      MutexLock lock(state_.core_process.mu);
      CoreProcess& cp = state_.core_process.value;
      if (cp.generation != generation || !cp.child) break;  // a stop took it
      if (cp.child->has_ended()) {
        cp.child->wait();
        cp.child.reset();
        break;
      }
      if (Clock::now() - since > kEndWait) {
        cp.child->kill_and_wait();
        cp.child.reset();
        break;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  {
    MutexLock lock(state_.core_process.mu);
    CoreProcess& cp = state_.core_process.value;
    if (cp.generation != generation || !cp.want_running || cp.quitting) return;
  }
  // The core ended by itself: put the network back, then a new one.
  run_restore();
  std::this_thread::sleep_for(kRestartPause);
  {
    MutexLock lock(state_.core_process.mu);
    CoreProcess& cp = state_.core_process.value;
    if (!cp.want_running || cp.quitting) return;
  }
  start_core();
}

void CoreSupervisor::stop_core(bool quitting) {
  {
    MutexLock lock(state_.core_process.mu);
    CoreProcess& cp = state_.core_process.value;
    cp.want_running = false;
    if (quitting) cp.quitting = true;
  }
  // The quit is written before the wait for the core to obey it begins.
  std::shared_ptr<CoreWriter> writer;
  {
    MutexLock lock(state_.core_process.mu);
    writer = state_.core_process.value.stdin_writer;
  }
  if (writer) writer->send_and_wait(command_line({{"cmd", "quit"}}), kWriteStall);
  writer.reset();
  auto since = Clock::now();
  for (;;) {
    {
      MutexLock lock(state_.core_process.mu);
      CoreProcess& cp = state_.core_process.value;
      if (!cp.child || cp.child->has_ended()) break;
    }
    if (Clock::now() - since > kQuitWait) break;
    std::this_thread::sleep_for(kPoll);
  }
  {
    MutexLock lock(state_.core_process.mu);
    CoreProcess& cp = state_.core_process.value;
    // Kill before closing the input: a core that sees its input end in
    // between would still get to exit on its own after the wait ran out.
    if (cp.child) {
      cp.child->kill_and_wait();
      cp.child.reset();
    }
    cp.stdin_writer.reset();
  }
  run_restore();
}

void CoreSupervisor::run_restore() {
  std::unique_ptr<Child> child =
      spawn_quiet(host_.core_program(), {"--restore", "--dir", host_.data_dir()});
  if (child) wait_at_most(*child, kRestoreLimit);
}

void CoreSupervisor::send_to_core(const nlohmann::json& value) {
  std::string line = command_line(value);
  MutexLock lock(state_.core_process.mu);
  CoreProcess& cp = state_.core_process.value;
  if (!cp.stdin_writer) return;
  // Only queued: the writer's thread waits for the core, never the caller.
  if (!cp.stdin_writer->send(std::move(line)) && cp.stdin_writer->broken()) cp.stdin_writer.reset();
}

}  // namespace vd::shell
