/*
 * Starts a benchmark child with fork. It either runs another program whose standard output is
 * piped back, or runs a function in a forked copy of this process. The destructor kills and reaps
 * the child and closes the pipe end that readLine reads.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/spawn.h"

namespace vd::bench {

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool Child::exec(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe(p) != 0) return false;
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  out_ = p[0];
  return true;
}

bool Child::fork(const std::function<void()>& fn) {
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    fn();
    ::_exit(0);
  }
  return true;
}

std::string Child::readLine() {
  std::string line;
  char c;
  // One byte at a time, so nothing past the line end is taken from the pipe and lost between
  // calls.
  while (out_ >= 0 && ::read(out_, &c, 1) == 1) {
    if (c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace vd::bench
