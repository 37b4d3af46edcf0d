#include "core/state/events.h"

#include <mutex>

#include "core/state/platform.h"

namespace vd {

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

void Events::emit(const std::string& name, JValue members) {
  if (members.type() != JValue::Type::kMap) members = JValue::map();
  members.set("ev", name);
  auto text = jsonEncode(members);
  if (!text) return;
  text->push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_) {
    sink_(*text);
    return;
  }
  writeStdout(*text);
}

void Events::lockForExit() { mu_.lock(); }

void Events::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_ = std::move(sink);
}

}  // namespace vd
