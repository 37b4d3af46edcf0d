#pragma once

// Test fixture for the provisioning and share-code tests: a private data
// directory and master key, a fresh core state and engine, and the event
// lines taken.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/cloud/hetzner.h"
#include "core/engine/engine.h"
#include "core/state/datadir_testing.h"
#include "core/state/state.h"
#include "core/sync/mutex.h"

namespace vd::testing {

class CoreStateTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    fresh();
  }
  // A new data directory, state, engine and event list, for each case of a
  // table.
  void fresh() {
    engine_.reset();
    state_.reset();
    const std::string dir = home_.file("vd" + std::to_string(dirs_++));
    ASSERT_FALSE(makeDirs(dir, 0700));
    state_ = std::make_unique<State>(dir, SessionId{});
    state_->config().change([](Config& c) {
      c.PMode = "main";
      return false;
    });
    state_->events().setSink([this](const std::string& line) {
      MutexLock lock(mu_);
      events_.push_back(Json::parse(line));
    });
    engine_ = std::make_unique<Engine>(*state_);
    MutexLock lock(mu_);
    events_.clear();
  }
  State& st() { return *state_; }
  Engine& engine() { return *engine_; }
  const std::string& dir() { return state_->dataDir().path(); }
  std::string dataFile(const std::string& name) { return state_->dataFile(name); }
  // Provisioning over env; one instance for operations that must see each
  // other at work.
  Provisioning prov(ProvisionEnv env) { return Provisioning(*engine_, std::move(env)); }

  // The events so far, all or those of one name.
  std::vector<Json> events(const std::string& ev = "") {
    MutexLock lock(mu_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (ev.empty() || e["ev"] == ev) out.push_back(e);
    return out;
  }
  ServerPtr server() {
    return state_->config().read([](const Config& c) { return c.Server; });
  }
  int64_t pending() {
    return state_->config().read([](const Config& c) { return c.Pending; });
  }
  // Set in memory only, as a start would have loaded them.
  void setServer(ServerPtr s) {
    state_->config().change([&](Config& c) {
      c.Server = std::move(s);
      return false;
    });
  }
  void setPending(int64_t id) {
    state_->config().change([&](Config& c) {
      c.Pending = id;
      return false;
    });
  }

 private:
  int dirs_ = 0;
  std::unique_ptr<State> state_;
  std::unique_ptr<Engine> engine_;
  Mutex mu_;
  std::vector<Json> events_ GUARDED_BY(mu_);
};

}  // namespace vd::testing
