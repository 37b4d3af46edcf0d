#include "shell/src/core_process.h"
#include "support/hang.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace vd::shell {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The shell's side as the supervisor sees it: collects the lines.
class TestHost : public CoreHost {
 public:
  explicit TestHost(std::string dir) : dir_(std::move(dir)) {}

  void handle_core_line(std::string line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::string core_program() override { return program; }
  std::string data_dir() override { return dir_; }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits until `n` lines have arrived.
  bool wait_lines(size_t n, Clock::duration limit = testing::kHang) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }

  std::string program = VD_STUB_CORE;

 private:
  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The stand-in core's record of its runs: one JSON object per line.
class StubLog {
 public:
  explicit StubLog(std::string path) : path_(std::move(path)) {}

  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  std::vector<json> where(const std::function<bool(const json&)>& pred) const {
    std::vector<json> out;
    for (auto& r : records()) {
      if (pred(r)) out.push_back(r);
    }
    return out;
  }
  // Normal runs (not restore runs), in order of start.
  std::vector<json> starts() const {
    return where([](const json& r) {
      return r.contains("argv") && r["argv"].size() > 0 && r["argv"][0] == "--dir";
    });
  }
  std::vector<json> restores() const {
    return where([](const json& r) {
      return r.contains("argv") && r["argv"].size() > 0 && r["argv"][0] == "--restore";
    });
  }
  // Records of a core that closed its own input.
  std::vector<json> closings() const {
    return where([](const json& r) { return r.contains("closed"); });
  }
  // Input lines the cores received, in order.
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    for (auto& r : where([](const json& r) { return r.contains("in"); })) out.push_back(r["in"]);
    return out;
  }
  bool wait(const std::function<bool(const StubLog&)>& cond,
            Clock::duration limit = testing::kHang) const {
    auto deadline = Clock::now() + limit;
    while (!cond(*this)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::string path_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the shell: a write to a core that has gone is an error, not death.
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/vd-shell-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/Velquin Drasso";
    std::filesystem::create_directories(dir_);
    ::setenv("STUB_LOG", (root_ + "/stub.log").c_str(), 1);
    ::unsetenv("STUB_MODE");
    ::unsetenv("STUB_RESTORE_SLEEP");
    ::unsetenv("STUB_CTL");
    host_ = std::make_unique<TestHost>(dir_);
    sup_ = std::make_unique<CoreSupervisor>(state_, *host_);
  }
  void TearDown() override {
    sup_.reset();
    std::filesystem::remove_all(root_);
  }

  void mode(const std::string& m) { ::setenv("STUB_MODE", m.c_str(), 1); }
  StubLog log() const { return StubLog(root_ + "/stub.log"); }
  bool stdin_open() {
    MutexLock lock(state_.core_process.mu);
    auto& w = state_.core_process.value.stdin_writer;
    return w && !w->broken();
  }
  uint64_t generation() {
    MutexLock lock(state_.core_process.mu);
    return state_.core_process.value.generation;
  }
  static double t(const json& r) { return r["t"].get<double>(); }
  static double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  std::string root_, dir_;
  AppState state_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<CoreSupervisor> sup_;
};

TEST_F(SupervisorTest, StartsTheCoreAndRelaysItsLinesInOrder) {
  mode("burst=120");
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(121));
  auto lines = host_->lines();
  EXPECT_NE(lines[0].find("\"ev\":\"state\""), std::string::npos);
  for (int i = 1; i <= 120; ++i) {
    EXPECT_EQ(lines[i], "{\"ev\":\"n\",\"i\":" + std::to_string(i) + "}");
  }
  auto starts = log().starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], json({"--dir", dir_}));
  EXPECT_EQ(generation(), 1u);
}

TEST_F(SupervisorTest, OddOutputLinesAreCleanedOrDropped) {
  mode("odd,no-state");
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(4));
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> want = {
      "{\"ev\":\"odd\",\"i\":1}",
      "{\"ev\":\"odd\",\"i\":3,\"s\":\"a\xEF\xBF\xBD"
      "b\"}",
      "{\"ev\":\"odd\",\"i\":6}",
      "{\"ev\":\"odd\",\"i\":7}",
  };
  EXPECT_EQ(host_->lines(), want);
}

TEST_F(SupervisorTest, LastLineWithoutLineFeedCounts) {
  mode("tail");
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(1));
  sup_->stop_core(false);
  ASSERT_TRUE(host_->wait_lines(2));
  EXPECT_EQ(host_->lines()[1], "{\"ev\":\"tail\"}");
}

TEST_F(SupervisorTest, SecondStartAsksTheRunningCoreForItsState) {
  sup_->start_core();
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(2));
  EXPECT_EQ(log().starts().size(), 1u);
  EXPECT_EQ(log().inputs(), std::vector<std::string>{"{\"cmd\":\"state\"}"});
}

TEST_F(SupervisorTest, ConcurrentStartsMakeOneCore) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) ts.emplace_back([&] { sup_->start_core(); });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(host_->wait_lines(6));
  EXPECT_EQ(log().starts().size(), 1u);
  EXPECT_EQ(log().inputs().size(), 5u);
}

TEST_F(SupervisorTest, MissingCoreGivesTheFatalLineAndNoCore) {
  for (const char* program : {"/nonexistent/velquin-drasso-core", "/etc/hostname", ""}) {
    SCOPED_TRACE(program);
    host_->program = program;
    size_t before = host_->lines().size();
    sup_->start_core();
    ASSERT_TRUE(host_->wait_lines(before + 1));
    EXPECT_EQ(host_->lines().back(), kMissingCoreLine);
    EXPECT_FALSE(sup_->has_core());
    EXPECT_EQ(generation(), 0u);
  }
}

TEST_F(SupervisorTest, CommandLinesAreCompactWithSortedKeys) {
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(1));
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"on":true,"cmd":"drasso"})"), R"({"cmd":"drasso","on":true})"},
      {json::parse(R"({"cmd":"x","z":{"b":[1,{"d":2,"c":3}],"a":"äö \u2028"}})"),
       "{\"cmd\":\"x\",\"z\":{\"a\":\"äö \u2028\",\"b\":[1,{\"c\":3,\"d\":2}]}}"},
      {json::parse(R"({"cmd":"y","n":1.5,"s":"a\"b\n"})"), R"({"cmd":"y","n":1.5,"s":"a\"b\n"})"},
  };
  for (auto& c : cases) sup_->send_to_core(c.first);
  ASSERT_TRUE(log().wait([&](const StubLog& l) { return l.inputs().size() >= cases.size(); }));
  auto in = log().inputs();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(in[i], cases[i].second);
}

TEST_F(SupervisorTest, CommandsWithoutACoreAreDropped) {
  sup_->send_to_core({{"cmd", "state"}});
  EXPECT_FALSE(sup_->has_core());
  EXPECT_TRUE(log().starts().empty());
}

TEST_F(SupervisorTest, StopWithQuitObeyedNeedsNoKillAndRestartsNothing) {
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(1));
  auto begin = Clock::now();
  sup_->stop_core(false);
  EXPECT_LT(Clock::now() - begin, CoreSupervisor::kQuitWait) << "it waited for a kill";
  EXPECT_EQ(log().inputs(), std::vector<std::string>{"{\"cmd\":\"quit\"}"});
  auto exits = log().where([](const json& r) { return r.contains("exit"); });
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["exit"], 0);
  auto restores = log().restores();
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0]["argv"], json({"--restore", "--dir", dir_}));
  EXPECT_GE(t(restores[0]), t(exits[0]));
  EXPECT_FALSE(sup_->has_core());
  std::this_thread::sleep_for(2500ms);  // past the pause of a restart
  EXPECT_EQ(log().starts().size(), 1u);
}

TEST_F(SupervisorTest, CoreIgnoringQuitIsKilledAfterSixSeconds) {
  mode("ignore-quit");
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(1));
  auto begin = Clock::now();
  sup_->stop_core(true);
  auto took = Clock::now() - begin;
  EXPECT_GT(took, CoreSupervisor::kQuitWait);
  // The kill and the restore run after it; late on a loaded machine, but
  // not by another wait.
  EXPECT_LT(took, 2 * CoreSupervisor::kQuitWait);
  EXPECT_TRUE(log().where([](const json& r) { return r.contains("exit"); }).empty());
  EXPECT_EQ(log().restores().size(), 1u);
  EXPECT_FALSE(sup_->has_core());
}

TEST_F(SupervisorTest, CrashedCoreIsRestoredThenStartedAgain) {
  mode("exit-after=0.3");
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(2));  // the second core's state line
  auto starts = log().starts();
  auto restores = log().restores();
  ASSERT_GE(starts.size(), 2u);
  ASSERT_GE(restores.size(), 1u);
  auto exits = log().where([](const json& r) { return r.value("exit", 0) == 3; });
  ASSERT_GE(exits.size(), 1u);
  EXPECT_GE(t(restores[0]), t(exits[0]));
  EXPECT_GE(t(starts[1]) - t(restores[0]), 1.45);
  // The restore run and the pause; a pause that grew would show here.
  EXPECT_LT(t(starts[1]) - t(restores[0]), secs(CoreSupervisor::kRestartPause) + 6);
  EXPECT_NE(starts[0]["pid"], starts[1]["pid"]);
  sup_->stop_core(true);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the test process holds: its threads, its mappings and their size.
struct Footprint {
  size_t threads = 0, mappings = 0;
  uint64_t bytes = 0;
};
Footprint footprint() {
  Footprint f;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    f.threads++;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    f.mappings++;
    uint64_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &lo, &hi) == 2) f.bytes += hi - lo;
  }
  return f;
}

TEST_F(SupervisorTest, RestartsWithoutEndLeaveNoThreadsOrStacksBehind) {
  mode("exit-after=0.2");
  sup_->start_core();
  // Each start writes one state line; the supervisor's own threads have
  // settled after the first few.
  constexpr size_t kSettled = 2, kMore = 5;
  ASSERT_TRUE(host_->wait_lines(kSettled));
  const Footprint before = footprint();
  ASSERT_TRUE(host_->wait_lines(kSettled + kMore, testing::kHang * kMore));
  const Footprint after = footprint();
  sup_->stop_core(true);
  // A reader kept per start would add a stack of 8 MiB and its guard page
  // each time. The reader of the start before may not have returned yet.
  EXPECT_LE(after.threads, before.threads + 1);
  EXPECT_LT(after.bytes, before.bytes + (12u << 20));
  // A sanitizer's runtime splits its own mappings now and then.
  if (!kSanitized) {
    EXPECT_LE(after.mappings, before.mappings + 2);
  }
}

TEST_F(SupervisorTest, QuittingStopsAutomaticRestarts) {
  mode("exit-after=0.5");
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(1));
  sup_->stop_core(true);
  sup_->start_core();  // quitting does not hold back a start asked for
  ASSERT_TRUE(host_->wait_lines(2));
  std::this_thread::sleep_for(3s);  // this core ends by itself too
  EXPECT_EQ(log().starts().size(), 2u);
}

// A core that closed its output but lives on: it is given the end of its
// input, and killed when that does not end it; commands never hang on it.
TEST_F(SupervisorTest, CoreThatClosedItsOutputIsEndedAndReplaced) {
  for (const std::string m : {"close-stdout", "close-stdout,ignore-eof"}) {
    SCOPED_TRACE(m);
    mode(m);
    size_t starts = log().starts().size();
    sup_->start_core();
    ASSERT_TRUE(log().wait([&](const StubLog& l) { return l.starts().size() > starts; }));
    auto begin = Clock::now();
    sup_->send_to_core({{"cmd", "state"}});
    EXPECT_LT(Clock::now() - begin, CoreSupervisor::kWriteStall) << "the command waited";
    bool hangs = m.find("ignore-eof") != std::string::npos;
    ASSERT_TRUE(log().wait([&](const StubLog& l) { return l.starts().size() > starts + 1; }));
    auto s = log().starts();
    double gap = t(s[starts + 1]) - t(s[starts]);
    // Killed after the wait, or ended at once: well apart, late or not.
    if (hangs) {
      EXPECT_GT(gap, secs(CoreSupervisor::kEndWait + CoreSupervisor::kRestartPause));
    } else {
      EXPECT_LT(gap, secs(CoreSupervisor::kEndWait + CoreSupervisor::kRestartPause));
    }
    sup_->stop_core(false);
  }
}

TEST_F(SupervisorTest, BrokenInputPipeIsClosedAndLaterCommandsDropped) {
  mode("close-stdin");
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(1));
  ASSERT_TRUE(log().wait([](const StubLog& l) { return !l.closings().empty(); }));
  EXPECT_TRUE(stdin_open());
  sup_->send_to_core({{"cmd", "state"}});
  // The writer finds the pipe broken after the call has returned.
  auto deadline = Clock::now() + testing::kHang;
  while (stdin_open() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(stdin_open());
  sup_->send_to_core({{"cmd", "state"}});
  EXPECT_TRUE(sup_->has_core());
  EXPECT_EQ(host_->lines().size(), 1u);
}

// The event-loop thread sends page and tray commands: a core that reads
// nothing (busy, or hung) must not hold it up, and what it was sent reaches
// it, in order, once it reads again.
TEST_F(SupervisorTest, CommandsToACoreThatDoesNotReadOnlyWaitInTheQueue) {
  mode("deaf");
  sup_->start_core();
  ASSERT_TRUE(log().wait([](const StubLog& l) {
    return !l.where([](const json& r) { return r.contains("deaf"); }).empty();
  }));
  // Three times what the pipe holds.
  constexpr int kCommands = 100;
  const std::string pad(2000, 'x');
  Clock::duration longest{};
  for (int i = 0; i < kCommands; ++i) {
    auto begin = Clock::now();
    sup_->send_to_core({{"cmd", "n"}, {"i", i}, {"pad", pad}});
    longest = std::max(longest, Clock::now() - begin);
  }
  RecordProperty(
      "longest_send_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
  EXPECT_TRUE(stdin_open()) << "a command waited for the core until the writer gave up";
  ::kill(log().starts().at(0)["pid"].get<int>(), SIGUSR1);
  ASSERT_TRUE(log().wait([&](const StubLog& l) { return l.inputs().size() >= kCommands; }));
  auto in = log().inputs();
  ASSERT_EQ(in.size(), size_t(kCommands));
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(json::parse(in[i])["i"], i);
  // The stop's "quit" is written behind them, before the stop waits.
  auto begin = Clock::now();
  sup_->stop_core(false);
  EXPECT_LT(Clock::now() - begin, CoreSupervisor::kQuitWait) << "it waited for a kill";
  EXPECT_EQ(log().inputs().back(), "{\"cmd\":\"quit\"}");
}

TEST_F(SupervisorTest, StartWhileStopWaitsGivesANewCoreAfterTheOldOneEnds) {
  mode("ignore-quit");
  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(1));
  std::thread stopper([&] { sup_->stop_core(false); });
  // The stop waits for the old core once that has its quit.
  ASSERT_TRUE(log().wait([](const StubLog& l) { return !l.inputs().empty(); }));
  sup_->start_core();
  stopper.join();
  ASSERT_TRUE(log().wait([](const StubLog& l) { return l.starts().size() >= 2; }));
  auto in = log().inputs();
  EXPECT_EQ(in, (std::vector<std::string>{"{\"cmd\":\"quit\"}", "{\"cmd\":\"state\"}"}));
  EXPECT_TRUE(sup_->has_core());
  EXPECT_EQ(generation(), 2u);
}

TEST_F(SupervisorTest, CoreGetsNoDescriptorsAndDefaultSignals) {
  // A descriptor without close-on-exec, as some libraries keep them.
  int leaked = ::open("/dev/urandom", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);

  sup_->start_core();
  ASSERT_TRUE(host_->wait_lines(1));
  sup_->stop_core(false);
  ::close(leaked);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);

  auto starts = log().starts();
  ASSERT_EQ(starts.size(), 1u);
  std::vector<int> fds;
  for (auto& fd : starts[0]["fds"]) fds.push_back(fd[0]);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(starts[0]["fds"][2][1], "/dev/null");
  auto sig = log().where([](const json& r) { return r.contains("SigBlk"); });
  ASSERT_EQ(sig.size(), 2u);  // the core and its restore run
  // SIGHUP, SIGINT, SIGPIPE and SIGTERM as bits of the ignored set.
  const unsigned long kMine = (1ul << (SIGHUP - 1)) | (1ul << (SIGINT - 1)) |
                              (1ul << (SIGPIPE - 1)) | (1ul << (SIGTERM - 1));
  for (auto& s : sig) {
    EXPECT_EQ(s["SigBlk"], "0000000000000000");
    EXPECT_EQ(std::stoul(s["SigIgn"].get<std::string>(), nullptr, 16) & kMine, 0u);
  }
}

TEST_F(SupervisorTest, HungRestoreRunIsKilledAfterTenSeconds) {
  ::setenv("STUB_RESTORE_SLEEP", "hang", 1);
  auto begin = Clock::now();
  sup_->run_restore();
  auto took = Clock::now() - begin;
  EXPECT_GT(took, CoreSupervisor::kRestoreLimit);
  EXPECT_LT(took, 15s);
  ::setenv("STUB_RESTORE_SLEEP", "0.2", 1);
  begin = Clock::now();
  sup_->run_restore();
  EXPECT_LT(Clock::now() - begin, CoreSupervisor::kRestoreLimit) << "it was killed";
  EXPECT_EQ(log().restores().size(), 2u);
}

}  // namespace
}  // namespace vd::shell
