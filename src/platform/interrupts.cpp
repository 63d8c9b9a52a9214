#include "platform/interrupts.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace tapsift::platform {

namespace {

// The temporaries live in a fixed table that a signal handler can walk without taking a lock or
// allocating: a slot is claimed (kClaimed), its path copied, then published (kLive); the handler
// only reads published slots.
constexpr int kSlots = 32;
enum SlotState : int { kFree = 0, kClaimed = 1, kLive = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

Slot g_slots[kSlots];
std::atomic<pid_t> g_owner{0};
std::atomic<pid_t> g_child{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_interrupt(int signo) {
  if (::getpid() != g_owner.load()) {
    // A forked child: end as the signal's default action would.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    return;
  }
  const pid_t child = g_child.load();
  if (child > 0) ::kill(child, SIGKILL);
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kLive) ::unlink(slot.path);
  }
  constexpr char kMessage[] = "Interrupted.\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(128 + signo);
}

}  // namespace

void install_interrupt_handlers() {
  g_owner.store(::getpid());
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int signo : kSignals) sigaddset(&action.sa_mask, signo);
  for (int signo : kSignals) {
    // A signal ignored from the start (nohup, a background job of a plain shell) stays ignored.
    struct sigaction previous {};
    if (::sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signo, &action, nullptr);
  }
  // A write past a file-size limit then fails with EFBIG, reported like any failed write,
  // instead of killing the process with a temporary left behind.
  ::signal(SIGXFSZ, SIG_IGN);
}

int register_temporary(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed)) continue;
    std::memcpy(g_slots[i].path, path, length + 1);
    g_slots[i].state.store(kLive, std::memory_order_release);
    return i;
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot >= 0 && slot < kSlots) g_slots[slot].state.store(kFree, std::memory_order_release);
}

void set_interrupt_child(pid_t pid) { g_child.store(pid); }

}  // namespace tapsift::platform
