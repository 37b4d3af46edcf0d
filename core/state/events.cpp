#include "core/state/events.h"

#include <system_error>

#include "core/state/platform.h"
#include "core/sync/mutex.h"

namespace vd {

namespace {

// The events whose newest line tells the reader everything the older ones
// did: the whole state, the whole live report, the whole adapter list. Any
// other line is one step or one answer of its own.
bool isSnapshot(const std::string& name) {
  return name == "state" || name == "stats" || name == "diag";
}

}  // namespace

LineReader::Result LineReader::next(std::string& line) {
  for (;;) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl > max_) return Result::kTooLong;
      line.assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Result::kLine;
    }
    scanned_ = buf_.size();
    if (buf_.size() > max_) return Result::kTooLong;
    if (eof_) {
      if (buf_.empty()) return Result::kEnd;
      line.swap(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Result::kLine;
    }
    // Grow in steps; never more than one step past the limit.
    char chunk[65536];
    long r = read_(chunk, sizeof chunk);
    if (r <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(r));
  }
}

Events::~Events() {
  MutexLock lock(mu_);
  closed_ = true;
  stopping_ = true;
  cv_.notifyAll();
  if (!writer_.joinable()) return;
  out_->stop();
  std::thread writer = std::move(writer_);
  lock.unlock();
  writer.join();
}

void Events::emit(const std::string& name, JValue members) {
  if (members.type() != JValue::Type::kMap) members = JValue::map();
  members.set("ev", name);
  auto text = jsonEncode(members);
  if (!text) return;
  text->push_back('\n');
  MutexLock lock(mu_);
  if (closed_) return;
  if (sink_) {
    sink_(*text);
    return;
  }
  if (broken_) return;
  if (!writer_.joinable()) {
    if (!out_) out_ = standardOutputLines();
    try {
      writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error&) {
      return;  // no thread now; the next line tries again
    }
  }
  if (queue_.push(std::move(*text), isSnapshot(name) ? name : std::string_view()) ==
          LineQueue::Pushed::kDropped &&
      !dropNoted_) {
    dropNoted_ = true;
    writeStderr("velquin-drasso-core: die Ereignisse werden nicht gelesen; neue gehen verloren\n");
  }
  cv_.notifyAll();
}

void Events::writeLoop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && !queue_.hasNext()) cv_.wait(lock);
    if (stopping_) return;
    std::string line = *queue_.pop();
    writing_ = true;
    lock.unlock();
    LineOutput::Result r = out_->write(line);
    lock.lock();
    writing_ = false;
    queue_.release(line.size());
    if (r == LineOutput::Result::kWritten) dropNoted_ = false;
    if (r == LineOutput::Result::kBroken) {
      // Nobody reads any more: what waits is lost, and so is what comes.
      broken_ = true;
      queue_.clear();
    }
    cv_.notifyAll();
  }
}

void Events::finish(Clock::duration limit) {
  MutexLock lock(mu_);
  closed_ = true;
  const Deadline until = after(limit);
  while ((!queue_.empty() || writing_) && cv_.waitUntil(lock, until)) {
  }
  // The writer begins no further line; one it waits to write goes in whole
  // or not at all.
  stopping_ = true;
  cv_.notifyAll();
}

void Events::setSink(Sink sink) {
  MutexLock lock(mu_);
  sink_ = std::move(sink);
}

void Events::setOutput(std::unique_ptr<LineOutput> out) {
  MutexLock lock(mu_);
  if (!writer_.joinable()) out_ = std::move(out);
}

}  // namespace vd
