#pragma once

#include <cstdint>

#include "core/mux/frame.h"

namespace vd::mux {

// Written data a stream may have beyond what the peer announced as consumed
// (plus one chunk).
inline constexpr uint64_t kStreamWindow = 4u << 20;
// A WINDOW goes out at least once per this many bytes read.
inline constexpr uint64_t kWindowStep = 131072;

// One stream's flow control both ways: the data bytes written and what the
// peer announced as consumed of them (its WINDOW count), the bytes read here
// and the count announced to the peer last. A plain value without I/O or
// locks: the stream keeps it under the session's lock.
struct StreamFlow {
  uint64_t sent = 0;
  uint64_t peerWin = 0;
  uint64_t consumed = 0;
  uint64_t lastWin = 0;
  // Writes waiting for the peer's window, and the peerWin that wakes the
  // first of them.
  int waiters = 0;
  uint64_t wakeAt = 0;

  // Whether the window lets another chunk be written.
  bool open() const { return sent <= peerWin || sent - peerWin <= kStreamWindow; }
  // What the peer has consumed of ours, never more than was written.
  uint64_t peerConsumed() const { return peerWin < sent ? peerWin : sent; }
  // A WINDOW count from the peer, clamped to what was written (a count
  // beyond it would let every later write past the window). True when it
  // moves the window.
  bool onWindow(uint64_t num);
  // A write begins to wait with `left` bytes still to queue, the current
  // chunk included (the window is closed): it is woken once the count lets
  // all of them in without another wait; one chunk left, once that one fits.
  void waitFor(uint64_t left);
  void waited() { waiters--; }
  // After onWindow: whether the count wakes the waiting writes.
  bool wakesWaiters() const { return waiters > 0 && peerWin >= wakeAt; }

  // Whether a WINDOW is due after a read: a step's worth read since the
  // last one, or everything read (`drained`) and some not announced.
  bool windowDue(bool drained) const {
    return consumed - lastWin >= kWindowStep || (drained && lastWin < consumed);
  }
  // The count a WINDOW announces now; it is the last one sent from here on.
  uint64_t announce() {
    lastWin = consumed;
    return consumed;
  }
};

}  // namespace vd::mux
