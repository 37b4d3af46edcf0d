#include "core/state/events.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/scope.h"
#include "support/hang.h"

namespace vd {
namespace {

// A byte source that hands out the text in pieces of the given size.
std::function<long(char*, size_t)> source(std::string text, size_t piece) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
  return [state, piece](char* buf, size_t n) -> long {
    auto& [t, pos] = *state;
    size_t k = std::min({n, piece, t.size() - pos});
    std::copy(t.data() + pos, t.data() + pos + k, buf);
    pos += k;
    return static_cast<long>(k);
  };
}

std::vector<std::string> lines(const std::string& text, size_t piece, size_t max,
                               LineReader::Result* last = nullptr) {
  LineReader r(source(text, piece), max);
  std::vector<std::string> out;
  std::string line;
  LineReader::Result res;
  while ((res = r.next(line)) == LineReader::Result::kLine) out.push_back(line);
  if (last) *last = res;
  return out;
}

TEST(LineReaderTest, SplitsAtNewlines) {
  for (size_t piece : {1u, 3u, 65536u}) {
    LineReader::Result last;
    auto got = lines("a\r\nbb\n\n{\"cmd\":\"x\"}\nlast", piece, 1 << 20, &last);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "", "{\"cmd\":\"x\"}", "last"}));
    EXPECT_EQ(last, LineReader::Result::kEnd);
  }
}

TEST(LineReaderTest, StopsAtALineOverTheLimit) {
  for (size_t piece : {7u, 65536u}) {
    LineReader::Result last;
    std::string text = "ok\n" + std::string(11, 'x') + "\nnever\n";
    auto got = lines(text, piece, 10, &last);
    EXPECT_EQ(got, std::vector<std::string>{"ok"});
    EXPECT_EQ(last, LineReader::Result::kTooLong);
    // Exactly at the limit is fine, also as the last line without "\n".
    got = lines(std::string(10, 'y') + "\n" + std::string(10, 'z'), piece, 10, &last);
    EXPECT_EQ(got, (std::vector<std::string>{std::string(10, 'y'), std::string(10, 'z')}));
    EXPECT_EQ(last, LineReader::Result::kEnd);
    got = lines(std::string(11, 'z'), piece, 10, &last);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(last, LineReader::Result::kTooLong);
  }
}

// Events written into a pipe that the test reads when it wants to.
class EventsOnAPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the core: a closed reader is an error, not the end.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    events_ = std::make_unique<Events>();
    events_->setOutput(lineOutputOn(fds_[1]));
  }
  void TearDown() override {
    events_.reset();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  // Event n; every fifth is longer than a pipe writes in one piece.
  void emit(int n) {
    JValue m = JValue::map();
    m.set("n", n);
    m.set("pad", std::string(n % 5 == 0 ? 9000 : 100, 'x'));
    events_->emit("t", std::move(m));
  }
  // Emits events first..last-1 on a thread of their own; false when that
  // does not end: emit waited for the reader.
  bool emitAll(int first, int last) {
    auto done = std::async(std::launch::async, [&] {
      for (int n = first; n < last; n++) emit(n);
    });
    return done.wait_for(testing::kHang) == std::future_status::ready;
  }
  // What the pipe holds now.
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return out;
      ssize_t r = ::read(fds_[0], buf, sizeof buf);
      if (r <= 0) return out;
      out.append(buf, static_cast<size_t>(r));
    }
  }
  // The numbers of the lines, each of which must be a whole event.
  static std::vector<int> numbers(const std::string& text) {
    std::vector<int> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      Json j = jParse(text.substr(start, nl - start));
      EXPECT_TRUE(j.is_object() && jStr(j, "ev") == "t") << text.substr(start, 80);
      out.push_back(static_cast<int>(jInt(j, "n").value_or(-1)));
    }
    EXPECT_EQ(start, text.size()) << "a cut last line: " << text.substr(start, 80);
    return out;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<Events> events_;
};

// Far more than the pipe and the queue hold together.
constexpr int kFlood = 3000;

TEST_F(EventsOnAPipe, AReaderThatStopsReadingLosesWholeLinesAndHoldsUpNothing) {
  ASSERT_TRUE(emitAll(0, kFlood)) << "emit waits for a reader that does not read";
  // The end waits for the unread lines no longer than it was told.
  auto finishing =
      std::async(std::launch::async, [&] { events_->finish(std::chrono::milliseconds(100)); });
  ASSERT_EQ(finishing.wait_for(testing::kHang), std::future_status::ready);
  emit(kFlood);  // after the end: never written
  events_.reset();
  std::vector<int> got = numbers(drain());
  ASSERT_FALSE(got.empty());
  // From the first on, in order, until the pipe was full; the rest lost.
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], static_cast<int>(i));
  EXPECT_LT(got.size(), static_cast<size_t>(kFlood));
}

TEST_F(EventsOnAPipe, LinesGoOnInOrderOnceTheReaderReadsAgain) {
  ASSERT_TRUE(emitAll(0, kFlood));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;  // numbers of the whole lines read so far, guarded by mu
  std::thread reader([&] {
    std::string partial;
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fds_[0], buf, sizeof buf);
      if (r <= 0) break;
      partial.append(buf, static_cast<size_t>(r));
      size_t end = partial.rfind('\n');
      if (end == std::string::npos) continue;
      std::vector<int> more = numbers(partial.substr(0, end + 1));
      partial.erase(0, end + 1);
      std::lock_guard<std::mutex> lock(mu);
      got.insert(got.end(), more.begin(), more.end());
      cv.notify_all();
    }
    EXPECT_TRUE(partial.empty()) << "a cut last line";
  });
  // However the test leaves, the reader ends with the output.
  auto stop = [&] {
    events_.reset();
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
    if (reader.joinable()) reader.join();
  };
  ScopeExit stopAtEnd([&] { stop(); });
  auto arrived = [&](int n, Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return !got.empty() && got.back() >= n; });
  };
  // The first lines after the reader came back may still find the queue
  // full; one that gets through follows everything queued before it.
  int next = kFlood;
  bool through = false;
  for (Deadline d = after(testing::kHang); !through && Clock::now() < d; next++) {
    emit(next);
    through = arrived(kFlood, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(through);
  ASSERT_TRUE(emitAll(next, next + 10));
  EXPECT_TRUE(arrived(next + 9, testing::kHang));
  stop();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  ASSERT_GE(got.size(), 10u);
  std::vector<int> last(got.end() - 10, got.end()), want;
  for (int n = next; n < next + 10; n++) want.push_back(n);
  EXPECT_EQ(last, want) << "every line after the queue had room";
}

TEST_F(EventsOnAPipe, AGoneReaderLosesTheLinesSilently) {
  emit(1);
  ::close(fds_[0]);
  fds_[0] = -1;
  ASSERT_TRUE(emitAll(2, kFlood));
  auto finishing = std::async(std::launch::async, [&] { events_->finish(2 * testing::kHang); });
  // Nothing left to wait for: the lines went nowhere at once.
  EXPECT_EQ(finishing.wait_for(testing::kHang), std::future_status::ready);
}

}  // namespace
}  // namespace vd
