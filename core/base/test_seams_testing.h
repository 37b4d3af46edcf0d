#pragma once

// Test helper: seams of a unit test's own in place of the process's.

#include <functional>
#include <memory>
#include <vector>

#include "core/base/test_seams.h"

namespace vd::testing {

// Seams of the test's own while it lives, none but those that `set` sets, and
// the earlier ones again after. Each set is kept to the end of the process: a
// task the test started may still read it.
class ScopedTestSeams {
 public:
  explicit ScopedTestSeams(const std::function<void(TestSeams&)>& set = nullptr)
      : before_(&testSeams()) {
    TestSeams seams;
    if (set) set(seams);
    static std::vector<std::unique_ptr<const TestSeams>>* kept =
        new std::vector<std::unique_ptr<const TestSeams>>();
    kept->push_back(std::make_unique<const TestSeams>(std::move(seams)));
    replaceTestSeams(kept->back().get());
  }
  ~ScopedTestSeams() { replaceTestSeams(before_); }
  ScopedTestSeams(const ScopedTestSeams&) = delete;
  ScopedTestSeams& operator=(const ScopedTestSeams&) = delete;

 private:
  const TestSeams* before_;
};

}  // namespace vd::testing
