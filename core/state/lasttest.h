#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json_get.h"
#include "core/base/jsonw.h"

namespace vd {

// One link's row of a speed test.
struct LinkResult {
  std::string Name;
  std::string Label;
  double Down = 0;  // Mbit/s
  double Up = 0;    // Mbit/s
  double Ping = 0;  // ms; -1 when every ping failed

  JValue toJson() const;
};

// The result of one speed test.
struct TestResult {
  int64_t At = 0;  // end of the test, Unix milliseconds
  double Down = 0;
  double Up = 0;
  double Ping = 0;
  bool Bonded = false;
  std::vector<LinkResult> Links;  // written as null when empty

  JValue toJson() const;
  // None when the text is not a test result.
  static std::shared_ptr<TestResult> fromJson(const Json& j);
};

using TestResultPtr = std::shared_ptr<const TestResult>;

// The stored last result (lasttest.json). lastMu is the innermost lock.
void loadLast();
void saveLast(TestResult r);
TestResultPtr getLast();
// The row of that link in the stored result; the first one when several
// share the name.
std::shared_ptr<const LinkResult> lastFor(const std::string& name);

}  // namespace vd
