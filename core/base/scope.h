#pragma once

#include <utility>

namespace vd {

// Runs fn when the scope ends, however it ends (a return, an exception):
//   ScopeExit release([&] { ctx->cancel(); });
template <class Fn>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace vd
