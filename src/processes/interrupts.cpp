#include "processes/interrupts.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "files/temporaries.hpp"

namespace tapsift::platform {

namespace {

std::atomic<pid_t> g_owner{0};
std::atomic<pid_t> g_child{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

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
  remove_registered_temporaries();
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

void set_interrupt_child(pid_t pid) { g_child.store(pid); }

}  // namespace tapsift::platform
