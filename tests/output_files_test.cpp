// What failed, interrupted and concurrent runs leave behind: an output file appears under its name
// only when whole; an earlier file of that name survives every failure; no temporary is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"
#include "support/shell.hpp"

namespace {

using tapsift::testing::E2e;
using tapsift::testing::read_file;
using tapsift::testing::write_file;

// A time history whose ASCII export takes long enough (tens of MB) to be caught in the middle.
tapsift::tools::TapFileSpec large_spec() {
  tapsift::tools::TapFileSpec spec;
  spec.taps = 256;
  spec.samples = 20000;
  return spec;
}

tapsift::tools::TapFileSpec medium_spec() {
  tapsift::tools::TapFileSpec spec;
  spec.taps = 64;
  spec.samples = 5000;
  return spec;
}

tapsift::testing::RunResult run_cli(const std::string& dir, const std::vector<std::string>& args) {
  std::string command = tapsift::testing::shell_quote(TAPSIFT_BIN);
  for (const std::string& a : args) command += " " + tapsift::testing::shell_quote(a);
  return tapsift::testing::run_command(command, dir, "");
}

// A run of the built tapsift started in the background, in `t`'s directory, with `answers` (the
// input file's path first) on standard input and its output in files of the test.
class Background {
 public:
  Background(const E2e& t, const std::vector<std::string>& answers,
             std::optional<rlim_t> max_file_bytes = std::nullopt, bool ignore_sigxfsz = true)
      : io_dir_(t.dir() + "/../io." + std::to_string(++count_)) {
    std::filesystem::create_directory(io_dir_);
    std::string text = t.input() + "\n";
    for (const std::string& a : answers) text += a + "\n";
    const std::string in = io_dir_ + "/stdin", out = io_dir_ + "/stdout";
    err_ = io_dir_ + "/stderr";
    write_file(in, text);
    const std::string dir = t.dir();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int in_fd = ::open(in.c_str(), O_RDONLY);
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
      ::dup2(in_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      if (max_file_bytes) {
        if (ignore_sigxfsz) ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*max_file_bytes, *max_file_bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
      }
      ::execl(TAPSIFT_BIN, TAPSIFT_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    std::filesystem::remove_all(io_dir_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the run has ended (without collecting its status).
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
  }

  // The exit status (128 + n when killed by signal n), once the run ended; a run that goes on
  // for two minutes is killed.
  int wait() {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int raw = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) return *(status_ = -1);
      if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
  }

  // Stops the run; false when it ended first (its status then known to wait()).
  bool stop() {
    ::kill(pid_, SIGSTOP);
    int raw = 0;
    while (::waitpid(pid_, &raw, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(raw)) return true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }

  std::string err() const { return read_file(err_); }

 private:
  static inline int count_ = 0;
  std::string io_dir_;
  std::string err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool is_temporary_of(const std::string& name, const std::string& output) {
  return name.size() > output.size() + 4 && name.rfind(output + ".", 0) == 0 &&
         name.substr(name.size() - 4) == ".tmp";
}

// The size of `output`'s named temporary in `t`'s directory; nullopt when there is none.
std::optional<std::uintmax_t> temporary_size(const E2e& t, const std::string& output) {
  for (const std::string& name : t.outputs()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(t.out(name), ec);
    if (is_temporary_of(name, output) && !ec) return size;
  }
  return std::nullopt;
}

// The size of the export the run `pid` is writing in `t`'s directory: `output`'s named
// temporary, or, once the info file is there, an unnamed one the run holds open (shown under
// /proc as "<dir>/#<inode> (deleted)"); nullopt when it writes none.
std::optional<std::uintmax_t> writing_size(const E2e& t, pid_t pid, const std::string& output) {
  if (auto size = temporary_size(t, output)) return size;
  if (!std::filesystem::exists(t.out("run42.hed"))) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const std::string to = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (link_ec || !to.starts_with(t.dir() + "/#") || !to.ends_with(" (deleted)")) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) return static_cast<std::uintmax_t>(st.st_size);
  }
  return std::nullopt;
}

TEST(OutputFiles, AnInterruptedExportLeavesTheEarlierFileAndNoTemporary) {
  struct Case {
    int signo;
    const char* name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  E2e t(large_spec());
  for (const Case& c : cases) {
    bool interrupted = false;
    // The export is caught while its temporary grows; a run that ends first is tried again.
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      write_file(t.out("run42.asc"), "earlier");
      std::filesystem::remove(t.out("run42.hed"));
      Background run(t, {"a", "s", "a"});
      std::optional<std::uintmax_t> size;
      while (!(size = writing_size(t, run.pid(), "run42.asc")).has_value() || *size == 0) {
        if (run.ended()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (!run.stop()) continue;
      if (!writing_size(t, run.pid(), "run42.asc")) {
        ::kill(run.pid(), SIGCONT);
        continue;
      }
      ::kill(run.pid(), c.signo);
      ::kill(run.pid(), SIGCONT);
      interrupted = true;
      EXPECT_EQ(run.wait(), 128 + c.signo) << c.name;
      EXPECT_EQ(run.err(), "Interrupted.\n") << c.name;
      EXPECT_EQ(read_file(t.out("run42.asc")), "earlier") << c.name;
      EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.asc", "run42.hed"}))
          << c.name << ": the completed info file stays, the temporary goes";
    }
    EXPECT_TRUE(interrupted) << c.name << ": every run ended before it could be stopped";
  }
}

TEST(OutputFiles, AFileSizeLimitEndsTheExportAndKeepsTheEarlierFile) {
  // The exports are 2.6 MB (ASCII), 1.3 MB (hex) and 640 kB (binary, so its limit is lower); the
  // info file and the load stay below the limits.
  struct Case {
    const char* form;
    const char* file;
    bool ignore_sigxfsz;  // in the environment the run starts in; it ignores SIGXFSZ itself
    rlim_t limit;
  } cases[] = {{"a", "run42.asc", true, rlim_t{1} << 20},
               {"h", "run42.hex", true, rlim_t{1} << 20},
               {"b", "run42.bin", true, rlim_t{300} << 10},
               {"a", "run42.asc", false, rlim_t{1} << 20}};
  for (const Case& c : cases) {
    E2e t(medium_spec());
    write_file(t.out(c.file), "earlier");
    Background run(t, {"a", "s", c.form}, c.limit, c.ignore_sigxfsz);
    const std::string what = std::string(c.form) + (c.ignore_sigxfsz ? "" : ", SIGXFSZ default");
    EXPECT_EQ(run.wait(), 1) << what;
    EXPECT_EQ(run.err(), "Error writing " + t.dir() + "//" + c.file + ": File too large\n") << what;
    EXPECT_EQ(read_file(t.out(c.file)), "earlier") << what;
    EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed", c.file})) << what;
  }
}

// A run killed outright while it writes its export leaves no partial file under a name, at most
// a temporary. The next run of the same file removes the temporaries of its names that no live
// run holds (their lock is free), keeps the one a live run holds, and leaves whole files only.
TEST(OutputFiles, AfterARunKilledOutrightTheNextRunLeavesOnlyWholeFiles) {
  E2e reference(large_spec());
  {
    Background run(reference, {"a", "s", "a"});
    ASSERT_EQ(run.wait(), 0) << run.err();
  }
  E2e t(large_spec());
  bool killed = false;
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    std::filesystem::remove(t.out("run42.hed"));
    std::filesystem::remove(t.out("run42.asc"));
    Background run(t, {"a", "s", "a"});
    while (writing_size(t, run.pid(), "run42.asc").value_or(0) == 0 && !run.ended()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (::kill(run.pid(), SIGKILL) != 0) continue;
    killed = run.wait() == 128 + SIGKILL;
  }
  ASSERT_TRUE(killed) << "every run ended before it could be killed";
  EXPECT_FALSE(std::filesystem::exists(t.out("run42.asc")));
  // What a run killed on a file system without unnamed temporaries leaves, the temporary of a
  // run that goes on (here this test holds its lock), and names without our mark: a user's file
  // and a leftover of an older version's naming, which stay.
  const char* kLeft[] = {"run42.asc.tapsift-0123456789abcdef.tmp",
                         "run42.hed.tapsift-fedcba9876543210.tmp"};
  const std::string held_name = "run42.asc.tapsift-00000000000000ff.tmp";
  const std::set<std::string> kept = {held_name, "run42.hed.2024.12.tmp", "run42.asc.999999.0.tmp",
                                      "run42.asc.tapsift-0123.tmp"};
  for (const char* name : kLeft) write_file(t.out(name), "left by a killed run");
  for (const std::string& name : kept) write_file(t.out(name), "kept");
  const int held = ::open(t.out(held_name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  {
    Background again(t, {"a", "s", "a"});
    EXPECT_EQ(again.wait(), 0) << again.err();
  }
  ::close(held);
  // The killed run's lock files (if it had made them) are taken over and removed.
  std::set<std::string> expected = kept;
  expected.insert({"run42.hed", "run42.asc"});
  EXPECT_EQ(t.outputs(), expected);
  for (const char* name : {"run42.hed", "run42.asc"}) {
    EXPECT_TRUE(read_file(t.out(name)) == read_file(reference.out(name))) << name;
  }
}

TEST(OutputFiles, AnErrorInsideTheListingLeavesNoInfoFile) {
  auto spec = tapsift::testing::small_spec();
  tapsift::tools::DataSet image;
  image.name = "Image_1";
  image.type = tapsift::tools::NumberType::kInt32;
  image.dims = {2, 2};
  spec.extras.push_back(image);
  E2e t(spec);
  write_file(t.out("run42.hed"), "earlier");
  auto r = t.run({"a", "c", "n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot write a int32 value of size 2x2 as a JPEG image.\n");
  EXPECT_EQ(read_file(t.out("run42.hed")), "earlier");
  EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed"}));
}

// Runs at once that write different contents under the same names: a run that finds a name
// another run is writing fails and writes nothing, so each file ends as one run wrote it whole,
// and the files of the names of one run come from one run, never some from another.
TEST(OutputFiles, RunsAtOnceOnOneFileEndWithWholeFiles) {
  auto spec = large_spec();
  spec.images = {1};
  // A detailed listing and the whole ASCII export; a summary and the first 100 samples.
  const std::vector<std::string> kinds[] = {{"a", "c", "a"},
                                            {"s", "-1", "-1", "-1", "100", "s", "a"}};
  std::vector<std::unique_ptr<E2e>> alone;
  for (const auto& answers : kinds) {
    alone.push_back(std::make_unique<E2e>(spec));
    Background run(*alone.back(), answers);
    ASSERT_EQ(run.wait(), 0) << run.err();
  }
  ASSERT_NE(read_file(alone[0]->out("run42.hed")), read_file(alone[1]->out("run42.hed")));
  ASSERT_NE(read_file(alone[0]->out("run42.asc")), read_file(alone[1]->out("run42.asc")));

  E2e t(spec);
  std::vector<std::unique_ptr<Background>> runs;
  for (int i = 0; i < 2; ++i) runs.push_back(std::make_unique<Background>(t, kinds[0]));
  // The short runs start while a long one writes its export, so that their writes meet.
  auto writing = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(t.out("run42.asc"), ec);
    return writing_size(t, runs[0]->pid(), "run42.asc").value_or(0) > 0 ||
           writing_size(t, runs[1]->pid(), "run42.asc").value_or(0) > 0 || (!ec && size > 0);
  };
  while (!writing() && !runs[0]->ended() && !runs[1]->ended()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (int i = 0; i < 2; ++i) runs.push_back(std::make_unique<Background>(t, kinds[1]));
  int done = 0;
  for (auto& run : runs) {
    const int status = run->wait();
    if (status == 0) {
      ++done;
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(run->err().starts_with("Another run is writing " + t.dir() + "/")) << run->err();
    }
  }
  EXPECT_GE(done, 1);
  EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed", "run42_image1.jpg", "run42.asc"}));
  for (const char* name : {"run42.hed", "run42_image1.jpg", "run42.asc"}) {
    const std::string bytes = read_file(t.out(name));
    EXPECT_TRUE(bytes == read_file(alone[0]->out(name)) || bytes == read_file(alone[1]->out(name)))
        << name << " is not whole: " << bytes.size() << " bytes";
  }
  EXPECT_EQ(read_file(t.out("run42.hed")) == read_file(alone[0]->out("run42.hed")),
            read_file(t.out("run42.asc")) == read_file(alone[0]->out("run42.asc")))
      << "the info file and the export come from different runs";
}

// A name another process holds the lock of (here the test: its lock file's flock) fails the run
// before anything is written, in the dialog and on the command line; once it is released, or
// when the lock file was left unlocked by a run killed outright, the run writes and removes the
// lock file.
TEST(OutputFiles, ARunFindingANameLockedWritesNothing) {
  E2e t(tapsift::testing::small_spec());
  write_file(t.out("run42.asc"), "earlier");
  const std::string lock_file = t.out("run42.asc.tapsift-lock");
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto refusal = [](const std::string& name) {
    return "Another run is writing " + name +
           "; this run wrote nothing. Run again once it is done, or name the outputs after the "
           "input file (--names=input).\n";
  };
  const auto dialog = t.run({"a", "s", "a"});
  EXPECT_EQ(dialog.status, 1);
  EXPECT_EQ(dialog.err, refusal(t.dir() + "//run42.asc"));
  const auto cli = run_cli(t.dir(), {"-e", "ascii", t.input()});
  EXPECT_EQ(cli.status, 1);
  EXPECT_EQ(cli.err, "tapsift: " + t.input() + ": " + refusal(t.dir() + "/run42.asc"));
  EXPECT_EQ(read_file(t.out("run42.asc")), "earlier");
  EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.asc", "run42.asc.tapsift-lock"}));
  // Outputs named after the input do not meet the lock.
  const auto by_input = run_cli(t.dir(), {"-e", "ascii", "--names=input", t.input()});
  EXPECT_EQ(by_input.status, 0) << by_input.err;
  ::close(held);  // as a run killed outright leaves it: there, unlocked
  const auto again = t.run({"a", "s", "a"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(read_file(t.out("run42.asc")), "earlier");
  EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.asc", "run42.hed", "test.asc", "test.hed"}));
}

}  // namespace
