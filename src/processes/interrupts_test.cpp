/*
 * Raises real signals in forked processes and checks what is left behind: the exit status, the
 * text on standard error and the files that still exist. An interrupt ends its process and the
 * handlers stay installed, so the test process never installs them itself. in_process forks, sends
 * standard error to a file, installs the handlers and runs a body; the parent waits and hands the
 * status and the text back as an Ended. A body reports its own failures through its exit status,
 * since a failed expectation in a forked copy would not reach the parent's results.
 */
#include "processes/interrupts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>

#include "files/temporaries.hpp"
#include "support/temp_dir.hpp"

namespace {

using tapsift::testing::read_file;
using tapsift::testing::TempDir;
using tapsift::testing::write_file;

struct Ended {
  int status = -1;  // the exit status; 128 + n when killed by signal n
  std::string err;
};

// Folds both ways of ending into one number, as a shell does: an exit with 143 and a death by
// SIGTERM (15) both give 143. A test that must tell them apart has to look at the raw status.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Runs `body` in a forked process with the interrupt handlers installed and its standard error
// in `err_file`; the process exits 0 if `body` returns.
Ended in_process(const std::string& err_file, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    // Must come after the fork: installing records the calling process as the owner. With handlers
    // inherited from the parent, a signal here would take the forked-child path and remove
    // nothing.
    tapsift::platform::install_interrupt_handlers();
    body();
    ::_exit(0);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // Read after the wait, so that all the process wrote is there.
  return {status_of(raw), read_file(err_file)};
}

TEST(Interrupts, EachSignalRemovesTheTemporariesAndExitsWith128PlusItsNumber) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    const std::string done = dir.file("done.txt"), temporary = dir.file("out.txt.1.2.tmp");
    write_file(done, "complete");
    const Ended e = in_process(dir.file("err"), [&] {
      write_file(temporary, "part");
      const int slot = tapsift::platform::register_temporary(temporary.c_str());
      // Registered and then forgotten, as a completed file is: it must survive the signal that
      // removes the other.
      const int forgotten = tapsift::platform::register_temporary(done.c_str());
      tapsift::platform::forget_temporary(forgotten);
      if (slot < 0 || forgotten < 0) ::_exit(2);
      ::raise(signo);
    });
    EXPECT_EQ(e.status, 128 + signo) << signo;
    EXPECT_EQ(e.err, "Interrupted.\n") << signo;
    EXPECT_FALSE(std::filesystem::exists(temporary)) << signo;
    EXPECT_EQ(read_file(done), "complete") << signo;
  }
}

// The table at its edges, in a process of its own: a path of PATH_MAX - 1 bytes fits (its end
// byte makes PATH_MAX), one of PATH_MAX does not; 32 temporaries at once, and a slot forgotten
// is free again. Exit status 10 + the step that failed.
TEST(Interrupts, TheTableAtItsEdges) {
  TempDir dir;
  const Ended e = in_process(dir.file("err"), [] {
    using tapsift::platform::forget_temporary;
    using tapsift::platform::register_temporary;
    const std::string longest = "/" + std::string(PATH_MAX - 2, 'a');
    const int slot = register_temporary(longest.c_str());
    if (slot < 0) ::_exit(11);
    // Given back so that the loop below finds all 32 slots free; otherwise its last registration
    // would fail with 13.
    forget_temporary(slot);
    const std::string too_long = "/" + std::string(PATH_MAX - 1, 'a');
    if (register_temporary(too_long.c_str()) >= 0) ::_exit(12);
    int last = -1;
    for (int i = 0; i < 32; ++i) {
      last = register_temporary(("/tmp/t" + std::to_string(i)).c_str());
      if (last < 0) ::_exit(13);
    }
    if (register_temporary("/tmp/one-too-many") >= 0) ::_exit(14);
    forget_temporary(last);
    if (register_temporary("/tmp/again") < 0) ::_exit(15);
  });
  EXPECT_EQ(e.status, 0);
}

TEST(Interrupts, TheRegisteredChildIsKilled) {
  TempDir dir;
  // Forked by the test process, not by the one that is interrupted: the handler needs no more than
  // the pid to kill it, and the test process, as its parent, can wait for it below.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const Ended e = in_process(dir.file("err"), [&] {
    tapsift::platform::set_interrupt_child(child);
    ::raise(SIGTERM);
  });
  EXPECT_EQ(e.status, 128 + SIGTERM);
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  EXPECT_EQ(status_of(raw), 128 + SIGKILL);
}

TEST(Interrupts, AForkedChildDiesOfTheSignalAndLeavesTheTemporaries) {
  TempDir dir;
  const std::string temporary = dir.file("kept.tmp");
  const Ended e = in_process(dir.file("err"), [&] {
    write_file(temporary, "part");
    tapsift::platform::register_temporary(temporary.c_str());
    // The handlers come along through the fork, but this process is not their recorded owner, so
    // they restore the default action and raise the signal again. The raw status is tested because
    // status_of would also give 130 for a plain exit with 130.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::raise(SIGINT);
      ::_exit(0);
    }
    int raw = 0;
    ::waitpid(grandchild, &raw, 0);
    ::_exit(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT ? 0 : 3);
  });
  EXPECT_EQ(e.status, 0) << "the forked child did not die of SIGINT";
  EXPECT_EQ(e.err, "");
  EXPECT_TRUE(std::filesystem::exists(temporary));
}

TEST(Interrupts, ASignalIgnoredAtTheStartStaysIgnored) {
  TempDir dir;
  // in_process does not serve here: it installs the handlers before it runs its body, and SIGHUP
  // has to be ignored before that.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    tapsift::platform::install_interrupt_handlers();
    ::raise(SIGHUP);
    ::_exit(0);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // 0 means that raise returned; a handled SIGHUP (1) would have given 129.
  EXPECT_EQ(status_of(raw), 0);
}

}  // namespace
