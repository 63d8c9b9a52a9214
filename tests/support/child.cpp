/*
 * Forks a child that lowers its own file size limit, runs the callback and sends the resulting
 * text back through a pipe. The parent gathers that text up to the end of the pipe and only then
 * reaps the child.
 */
#include "support/child.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace tapsift::testing {

std::string in_child_with_file_size_limit(std::size_t max_file_bytes,
                                          const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // Sets the soft and the hard limit alike. The limit does not apply to the pipe, so the result
    // still gets through.
    rlimit limit{max_file_bytes, max_file_bytes};
    std::string result = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "setrlimit failed";
    if (result.empty()) {
      try {
        result = fn();
      } catch (const std::exception& e) {
        result = std::string("exception: ") + e.what();
      }
    }
    std::size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The read below can meet the end only once the parent's own write end is closed too.
  std::string result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Waiting before reading could hang: a child with more text than the pipe holds blocks in write
  // and never exits.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal lands here too, with whatever text it had sent.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + result;
  return result;
}

}  // namespace tapsift::testing
