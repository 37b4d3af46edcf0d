#include "shell/src/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

extern char** environ;

namespace vd::shell {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class PosixChild : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    // Never leave a running child or a zombie behind.
    if (pid_ > 0) kill_and_wait();
  }

  bool has_ended() override {
    if (pid_ <= 0) return true;
    siginfo_t si{};
    // WNOWAIT keeps the process reserved; si_pid stays 0 while it runs.
    if (waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return si.si_pid == pid_;
  }

  void wait() override {
    if (pid_ <= 0) return;
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  void kill_and_wait() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_;
};

class PipeIn : public InputPipe {
 public:
  explicit PipeIn(Fd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  bool write_all(std::string_view data, std::chrono::milliseconds stall) override {
    while (!data.empty()) {
      if (cancelled_.load()) return false;
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
        int r;
        do {
          r = ::poll(p, wake_.get() >= 0 ? 2 : 1, static_cast<int>(stall.count()));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;  // no room for `stall`, or an error
        continue;                  // a cancel is seen at the top
      }
      return false;  // EPIPE and friends, or a write that took nothing
    }
    return true;
  }

  void cancel() override {
    cancelled_.store(true);
    if (wake_.get() >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
  }

 private:
  Fd fd_;
  Fd wake_;  // readable once cancelled; -1 when it could not be made
  std::atomic<bool> cancelled_{false};
};

class PipeOut : public OutputPipe {
 public:
  explicit PipeOut(Fd fd) : fd_(std::move(fd)) {}

  long read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_.get(), buf, n);
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  }

 private:
  Fd fd_;
};

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawns program with the given descriptors on 0 and 1 (-1: the null
// device); standard error is always the null device.
pid_t spawn_with(const std::string& program, const std::vector<std::string>& args, int in_fd,
                 int out_fd) {
  if (program.empty()) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Libraries of the shell keep descriptors open without close-on-exec
  // (the script engine's random source among them); none may reach the core.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The shell ignores SIGPIPE, and an ignored disposition survives exec.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGHUP);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own: a Ctrl-C in the terminal reaches only the shell,
  // which then stops the core in order.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv = make_argv(program, args);
  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return err == 0 ? pid : -1;
}

}  // namespace

std::optional<PipedChild> spawn_piped(const std::string& program,
                                      const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  Fd in_r(in[0]), in_w(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  Fd out_r(out[0]), out_w(out[1]);

  pid_t pid = spawn_with(program, args, in_r.get(), out_w.get());
  if (pid < 0) return std::nullopt;
  // Writes must never block for good on a core that stopped reading.
  fcntl(in_w.get(), F_SETFL, fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);

  PipedChild pc;
  pc.child = std::make_unique<PosixChild>(pid);
  pc.in = std::make_unique<PipeIn>(std::move(in_w));
  pc.out = std::make_unique<PipeOut>(std::move(out_r));
  return pc;
}

std::unique_ptr<Child> spawn_quiet(const std::string& program,
                                   const std::vector<std::string>& args) {
  pid_t pid = spawn_with(program, args, -1, -1);
  if (pid < 0) return nullptr;
  return std::make_unique<PosixChild>(pid);
}

}  // namespace vd::shell
