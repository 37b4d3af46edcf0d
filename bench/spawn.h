#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vd::bench {

// A child process; killed and waited for when the object goes.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs a program; its standard output comes through readLine.
  bool exec(const std::vector<std::string>& argv);
  // Runs fn in a forked copy of this process. Only before any thread starts.
  bool fork(const std::function<void()>& fn);
  // One line of the child's output without its line end; empty at its end.
  std::string readLine();

 private:
  int pid_ = -1;
  int out_ = -1;
};

}  // namespace vd::bench
