/*
 * Keeps paths in a fixed static table, where one atomic state per slot takes the place of a lock
 * between threads and the signal handler. Registering claims a free slot, copies the path and
 * publishes it; forgetting frees the slot for another path.
 */
#include "files/temporaries.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace tapsift::platform {

namespace {

// A slot is claimed (kClaimed), its path copied, then published (kLive); the handler only reads
// published slots.
constexpr int kSlots = 32;
enum SlotState : int { kFree = 0, kClaimed = 1, kLive = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

Slot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

int register_temporary(const char* path) {
  const std::size_t length = std::strlen(path);
  // A length equal to PATH_MAX is already too long, as the ending zero needs a byte.
  if (length >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed)) continue;
    std::memcpy(g_slots[i].path, path, length + 1);
    // The release pairs with the acquire loads below: a reader that sees kLive also sees the whole
    // path.
    g_slots[i].state.store(kLive, std::memory_order_release);
    return i;
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot >= 0 && slot < kSlots) g_slots[slot].state.store(kFree, std::memory_order_release);
}

bool is_registered_temporary(const char* path) {
  for (const Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kLive && std::strcmp(slot.path, path) == 0) {
      return true;
    }
  }
  return false;
}

void remove_registered_temporaries() {
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kLive) ::unlink(slot.path);
  }
}

}  // namespace tapsift::platform
