// A file changed between the load and the export is never exported: the run ends with a message,
// status 1, no export file, and an earlier file of that name stays (the info file, written
// before the export, stays too).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "support/e2e.hpp"

namespace {

using tapsift::testing::E2e;
using tapsift::testing::read_file;

constexpr const char* kExportPrompt = "\tEnter a or b or h or n for (no TS output): ";

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs tapsift in `dir`, answering the questions up to the export one, waits for that question
// on standard output, calls `change`, then answers `form`.
Outcome run_changing_before_export(const std::string& dir, const std::string& input,
                                   const std::string& form, const std::function<void()>& change) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(TAPSIFT_BIN, TAPSIFT_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  const std::string first = input + "\na\nn\n";
  bool ok = write(in[1], first.data(), first.size()) == static_cast<ssize_t>(first.size());
  // The answers so far are all read once the export question is asked.
  std::string shown;
  char buffer[4096];
  while (ok && shown.find(kExportPrompt) == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(shown.find(kExportPrompt), std::string::npos) << shown;
  change();
  const std::string last = form + "\n";
  ok = ok && write(in[1], last.data(), last.size()) == static_cast<ssize_t>(last.size());
  close(in[1]);
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  Outcome outcome;
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
    outcome.err.append(buffer, static_cast<std::size_t>(n));
  }
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(ChangedInput, AFileChangedBeforeTheExportIsNotExported) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> change;
  } changes[] = {
      {"rewritten in place",
       [](const std::string& f) {
         std::FILE* file = std::fopen(f.c_str(), "r+");
         ASSERT_NE(file, nullptr);
         std::fseek(file, -10, SEEK_END);
         std::fputc('x', file);
         std::fclose(file);
       }},
      {"truncated",
       [](const std::string& f) {
         std::filesystem::resize_file(f, std::filesystem::file_size(f) / 2);
       }},
      {"replaced",
       [](const std::string& f) {
         std::filesystem::copy_file(f, f + ".new");
         std::filesystem::rename(f + ".new", f);
       }},
      {"removed", [](const std::string& f) { std::filesystem::remove(f); }},
  };
  const struct {
    const char* form;
    const char* file;
  } forms[] = {{"a", "run42.asc"}, {"h", "run42.hex"}, {"b", "run42.bin"}};
  tapsift::tools::TapFileSpec spec;
  spec.taps = 40;
  spec.samples = 3000;
  for (const auto& c : changes) {
    for (const auto& f : forms) {
      E2e t(spec);
      tapsift::testing::write_file(t.out(f.file), "an earlier export");
      const Outcome r =
          run_changing_before_export(t.dir(), t.input(), f.form, [&] { c.change(t.input()); });
      EXPECT_EQ(r.status, 1) << c.what << ", " << f.form;
      EXPECT_EQ(r.err, t.input() + " changed while it was being read; run again.\n")
          << c.what << ", " << f.form;
      EXPECT_EQ(read_file(t.out(f.file)), "an earlier export") << c.what << ", " << f.form;
      // The info file, written before the export, stays.
      EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed", f.file}))
          << c.what << ", " << f.form;
    }
  }
}

// Unchanged, the same run exports (the waiting itself changes nothing).
TEST(ChangedInput, AnUnchangedFileIsExported) {
  E2e t(tapsift::testing::small_spec());
  const Outcome r = run_changing_before_export(t.dir(), t.input(), "h", [] {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(t.out("run42.hex")), "800180028003\n800480058006\n");
}

}  // namespace
