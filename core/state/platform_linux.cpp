#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/state/platform.h"
#include "core/sync/thread.h"
#include "core/sync/wakefd.h"

namespace vd {

namespace {

void writeAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = ::write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a broken or closed stream loses the rest silently
    done += static_cast<size_t>(w);
  }
}

// The signals that end the core the orderly way: interrupt and terminate,
// and the hang-up of a closed terminal and the quit key, which would
// otherwise end it on the spot with the desktop's proxy setting still
// pointing at it.
sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// Without a wake handle, stop() is seen within this.
constexpr int kStopCheckMs = 100;
// A line longer than a pipe's atomic write waits for the pipe to empty; how
// often it looks, at most.
constexpr int kEmptyCheckMaxMs = 64;

class FdLineOutput final : public LineOutput {
 public:
  explicit FdLineOutput(int fd) : fd_(fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
      pipe_ = S_ISFIFO(st.st_mode);
      socket_ = S_ISSOCK(st.st_mode);
    }
  }

  Result write(std::string_view line) override {
    return pipe_ ? writePipe(line) : writeStream(line);
  }

  void stop() override {
    stopped_ = true;
    wake_.signal();
  }

 private:
  // Waits until the handle takes data (writable) or, without, for `ms`;
  // false once stopped.
  bool wait(bool writable, int ms) {
    const bool canWake = wake_.fd() >= 0;
    if (!canWake && (ms < 0 || ms > kStopCheckMs)) ms = kStopCheckMs;
    // poll passes over an entry whose handle is negative.
    pollfd p[2] = {{wake_.fd(), POLLIN, 0}, {writable ? fd_ : -1, POLLOUT, 0}};
    for (;;) {
      if (stopped_) return false;
      int r = ::poll(p, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      if (stopped_) return false;
      // Without a wake handle, a wait for room looks for the stop now and then.
      if (r == 0 && writable && !canWake) continue;
      return true;
    }
  }

  // The kernel puts a write of up to PIPE_BUF bytes into a pipe in one
  // piece, and there is room for it once the pipe has a free page (which is
  // when it polls writable). A longer write is spread over pages and may be
  // cut where the pipe is full, so a longer line waits for an empty pipe,
  // which has room for as much as the pipe holds. Only this writer writes,
  // so the room found is still there at the write.
  Result writePipe(std::string_view line) {
    if (line.size() > PIPE_BUF && !pipeHolds(line.size())) return Result::kTooLong;
    int pause = 1;
    for (;;) {
      if (line.size() <= PIPE_BUF) {
        if (!wait(true, -1)) return Result::kStopped;
      } else {
        int unread = 0;
        if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0) {
          if (!wait(false, pause)) return Result::kStopped;
          pause = std::min(pause * 2, kEmptyCheckMaxMs);
          continue;
        }
      }
      ssize_t w = ::write(fd_, line.data(), line.size());
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w < 0) return Result::kBroken;
      if (static_cast<size_t>(w) == line.size()) return Result::kWritten;
      // Not this writer's pipe alone after all: the rest as on a stream.
      return writeStream(line.substr(static_cast<size_t>(w)));
    }
  }

  bool pipeHolds(size_t n) {
    int cap = ::fcntl(fd_, F_GETPIPE_SZ);
    if (cap >= 0 && static_cast<size_t>(cap) >= n) return true;
    if (n > static_cast<size_t>(INT_MAX)) return false;
    // Grows up to the system's limit for a user's pipe.
    cap = ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(n));
    return cap >= 0 && static_cast<size_t>(cap) >= n;
  }

  // Files, terminals and sockets: written as they take it.
  Result writeStream(std::string_view line) {
    size_t done = 0;
    while (done < line.size()) {
      if (!wait(true, -1)) return Result::kStopped;
      // A socket takes what fits without waiting, so that stop() is heard.
      ssize_t w =
          socket_ ? ::send(fd_, line.data() + done, line.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                  : ::write(fd_, line.data() + done, line.size() - done);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w <= 0) return Result::kBroken;
      done += static_cast<size_t>(w);
    }
    return Result::kWritten;
  }

  const int fd_;
  bool pipe_ = false;
  bool socket_ = false;
  WakeFd wake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<LineOutput> standardOutputLines() {
  return std::make_unique<FdLineOutput>(STDOUT_FILENO);
}

std::unique_ptr<LineOutput> lineOutputOn(int fd) { return std::make_unique<FdLineOutput>(fd); }

void prepareSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool startSignalWatcher(std::function<void()> onSignal) {
  return spawn([onSignal = std::move(onSignal)] {
    sigset_t set = endSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onSignal();
    // Further signals stay blocked and pending: they change nothing.
  });
}

void raiseFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void exitNow(int code) { _exit(code); }

void writeStdout(std::string_view s) { writeAll(STDOUT_FILENO, s); }
void writeStderr(std::string_view s) { writeAll(STDERR_FILENO, s); }

void logFailure(std::string_view what, const Error& err) {
  if (!err) return;
  writeStderr("velquin-drasso-core: " + std::string(what) + ": " + err.message() + "\n");
}

long readStdin(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(STDIN_FILENO, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

}  // namespace vd
