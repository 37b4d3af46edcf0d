/*
 * Lends an already-held std::mutex to a unique_lock for one wait.
 */
#include "core/sync/mutex.h"

namespace vd {

void CondVar::waitOn(std::mutex& mu) {
  std::unique_lock<std::mutex> held(mu, std::adopt_lock);
  cv_.wait(held);
  held.release();
}

}  // namespace vd
