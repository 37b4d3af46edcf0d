#pragma once

// Test fixture for the provisioning and share-code tests: a private data
// directory and master key, a fresh configuration, and the event lines taken.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/state/config.h"
#include "core/state/events.h"
#include "core/state/process.h"
#include "tests/testutil/testutil.h"

namespace vd::testing {

class CoreStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("XDG_DATA_HOME", home_.file("data"));
    fresh();
    setEventSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(Json::parse(line));
    });
  }
  void TearDown() override {
    setEventSink(nullptr);
    dataDir.clear();
    std::lock_guard<std::mutex> lock(cfgMu);
    cfg = Config();
  }
  // A new data directory, configuration and event list, for each case of a table.
  void fresh() {
    dataDir = home_.file("vd" + std::to_string(dirs_++));
    makeDirs(dataDir, 0700);
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      cfg = Config();
      cfg.PMode = "main";
    }
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }
  // The events so far, all or those of one name.
  std::vector<Json> events(const std::string& ev = "") {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (ev.empty() || e["ev"] == ev) out.push_back(e);
    return out;
  }
  ServerPtr server() {
    std::lock_guard<std::mutex> lock(cfgMu);
    return cfg.Server;
  }

  TempDir home_;

 private:
  int dirs_ = 0;
  std::mutex mu_;
  std::vector<Json> events_;  // guarded by mu_
};

}  // namespace vd::testing
