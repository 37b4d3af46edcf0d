// The stored last test result: what a start-up takes from lasttest.json, and
// that a file which is no file of ours is kept, not overwritten.
#include "core/state/lasttest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/base/files.h"
#include "core/state/datadir_testing.h"
#include "support/hang.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

const char kGood[] = R"({"at":1700000000000,"down":88.5,"up":20,"ping":12,"bonded":true,)"
                     R"("links":[{"name":"eth0","label":"LAN","down":50,"up":10,"ping":9}]})";

class LastTestTest : public testing::DataDirTest {
 protected:
  std::string path() const { return file("lasttest.json"); }
  // A fresh store that loads the file; fails the test when loading waits.
  std::unique_ptr<LastTestStore> load() {
    auto s = std::make_unique<LastTestStore>(dataDir_);
    auto loading = std::async(std::launch::async, [&] { s->load(); });
    EXPECT_EQ(loading.wait_for(testing::kHang), std::future_status::ready) << "load hangs";
    loading.wait();
    return s;
  }
  static TestResult result(int64_t at) {
    TestResult r;
    r.At = at;
    r.Down = 42;
    r.Links = {{"wlan0", "WLAN", 42, 7, 30}};
    return r;
  }
};

TEST_F(LastTestTest, WhatAStartTakesFromTheFileAndWhatTheNextResultLeavesOfIt) {
  auto text = [](std::string s) {
    return [s](const std::string& p) { ASSERT_FALSE(writeFileAtomic(p, s)); };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool loaded;      // a result is stored after the start
    bool movedAside;  // the next result moves the original to .broken first
  };
  std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, false, false},
      {"a result", text(kGood), true, false},
      {"links null", text(R"({"at":5,"down":1,"up":1,"ping":1,"bonded":false,"links":null})"), true,
       false},
      {"at 0", text(R"({"at":0,"down":1})"), false, false},
      {"negative at", text(R"({"at":-3,"down":1})"), false, false},
      {"no JSON", text("{\"at\": 17"), false, false},
      {"not a result", text(R"({"at":5,"down":"fast"})"), false, false},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false, true},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false,
       true},
      {"symbolic link",
       [this](const std::string& p) {
         ASSERT_FALSE(writeFileAtomic(file("elsewhere.json"), kGood));
         ASSERT_EQ(symlink(file("elsewhere.json").c_str(), p.c_str()), 0);
       },
       false, true},
      {"oversized",
       [](const std::string& p) {
         // Sparse: the size is what counts, and nothing is read.
         ASSERT_FALSE(writeFileAtomic(p, kGood));
         ASSERT_EQ(truncate(p.c_str(), off_t{17} << 20), 0);
       },
       false, true},
  };
  // Root reads a file without permission all the same.
  if (geteuid() != 0) {
    cases.push_back({"no permission",
                     [](const std::string& p) {
                       ASSERT_FALSE(writeFileAtomic(p, kGood));
                       ASSERT_EQ(chmod(p.c_str(), 0), 0);
                     },
                     false, true});
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dataDir_ = home_.file("vd-" + std::to_string(++n));
    ASSERT_FALSE(makeDirs(dataDir_, 0700));
    c.make(path());
    struct stat before {};
    const bool existed = lstat(path().c_str(), &before) == 0;

    ::testing::internal::CaptureStderr();
    auto store = load();
    const std::string err = ::testing::internal::GetCapturedStderr();
    TestResultPtr got = store->get();
    EXPECT_EQ(got != nullptr, c.loaded);
    // Only a file that could not be read at all is worth a word.
    EXPECT_EQ(err.find("lasttest.json") != std::string::npos, c.movedAside) << err;

    store->save(result(1800000000000));
    ASSERT_NE(store->get(), nullptr);
    EXPECT_EQ(store->get()->At, 1800000000000);
    // The new result is on disk, and a fresh start reads it.
    TestResultPtr reread = load()->get();
    EXPECT_EQ(reread ? reread->At : 0, 1800000000000);
    struct stat aside {};
    const bool broken = lstat((path() + ".broken").c_str(), &aside) == 0;
    EXPECT_EQ(broken, c.movedAside);
    if (broken && existed) {
      EXPECT_EQ(aside.st_ino, before.st_ino) << "the original, moved";
    }
  }
}

TEST_F(LastTestTest, RowsOfALinkByItsExactName) {
  auto store = load();
  EXPECT_EQ(store->lastFor("eth0"), nullptr);  // no result at all
  TestResult r = result(5);
  r.Links = {{"eth0", "LAN", 50, 10, 9}, {"wlan0", "WLAN", 20, 5, 30}, {"eth0", "LAN 2", 1, 1, 1}};
  store->save(r);
  ASSERT_NE(store->lastFor("eth0"), nullptr);
  EXPECT_EQ(store->lastFor("eth0")->Label, "LAN");  // the first of two
  EXPECT_EQ(store->lastFor("wlan0")->Down, 20);
  EXPECT_EQ(store->lastFor("ETH0"), nullptr);
  EXPECT_EQ(store->lastFor(""), nullptr);
  r.Links.clear();
  store->save(r);
  EXPECT_EQ(store->lastFor("eth0"), nullptr);
  // A row handed out stays valid when a new result replaces the old one.
  r.Links = {{"lte0", "Handy", 3, 1, 80}};
  store->save(r);
  auto row = store->lastFor("lte0");
  store->save(result(6));
  EXPECT_EQ(row->Label, "Handy");
}

}  // namespace
}  // namespace vd
