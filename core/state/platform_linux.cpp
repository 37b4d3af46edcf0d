#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/base/thread.h"
#include "core/state/platform.h"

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

}  // namespace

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
