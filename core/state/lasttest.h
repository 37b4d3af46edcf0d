#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/json/json_get.h"
#include "core/json/jsonw.h"
#include "core/sync/mutex.h"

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

// The stored last result, file lasttest.json in the data directory. Its lock
// is the innermost one.
class LastTestStore {
 public:
  // Without a data directory nothing is read or written.
  explicit LastTestStore(Folder dataDir) : dir_(std::move(dataDir)) {}
  LastTestStore(const LastTestStore&) = delete;
  LastTestStore& operator=(const LastTestStore&) = delete;

  void load();
  // Keeps the result and writes it; a failed write is reported on standard
  // error and the result still counts for this run.
  void save(TestResult r);
  TestResultPtr get() const;
  // The row of that link in the stored result; the first one when several
  // share the name.
  std::shared_ptr<const LinkResult> lastFor(const std::string& name) const;

 private:
  const Folder dir_;
  mutable Mutex mu_;
  TestResultPtr last_ GUARDED_BY(mu_);
  // The file could not be read at all (not a regular file, no permission,
  // too large): it is moved aside before a result replaces it. Only the one
  // test that runs at a time saves, so the file work needs no lock.
  Mutex fileMu_;
  bool damaged_ GUARDED_BY(fileMu_) = false;
};

}  // namespace vd
