// Every file, however damaged, either loads and gives its outputs, or ends the run with one
// message on standard error and exit status 1, before anything that looks complete is written.
// No run crashes, hangs, writes outside the input's directory, or asks for memory the file
// cannot justify (normal builds run under a 4 GB address-space limit, and an out-of-memory
// message fails the test).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corpus/corpus.hpp"
#include "support/run_tapsift.hpp"
#include "support/sanitized.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "tools/tapfile_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tapsift::corpus::Sample;
using tapsift::testing::RunResult;
using tapsift::testing::TempDir;

#ifdef TAPSIFT_TEST_SANITIZED
constexpr bool kSanitized = true;
// Sanitized runs are slower: every second damaged file.
constexpr std::size_t kStride = 2;
constexpr int kRunSeconds = 90;
#else
constexpr bool kSanitized = false;
constexpr std::size_t kStride = 1;
constexpr int kRunSeconds = 30;
#endif
// The loader's own bound for a child that does not finish (a file that hangs the library).
constexpr const char* kLoadSeconds = "5";

using tapsift::testing::shell_quote;

const std::vector<Sample>& seeds() {
  static TempDir* scratch = new TempDir();
  static const std::vector<Sample> files = tapsift::corpus::seed_files(scratch->path().string());
  return files;
}

// The first frame of a sanitizer report that is not the sanitizer or the C/C++ run-time must lie
// in a library (the HDF4 library faults on some damaged files, in the loader's child); a frame
// of tapsift itself, or any undefined-behaviour report, is a fault of ours.
std::string our_fault(const std::string& report) {
  if (report.find("runtime error:") != std::string::npos) return report;
  static const char* const kSkipped[] = {"libasan",   "libubsan", "libc.so",
                                         "libstdc++", "ld-linux", "libgcc"};
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // "    #3 0x7f... in Function (/path/module+0x1234)" or without "in Function".
    const std::size_t hash = line.find_first_not_of(' ');
    const std::size_t open = line.rfind('(');
    const std::size_t plus = line.rfind("+0x");
    if (hash == std::string::npos || line[hash] != '#' || open == std::string::npos ||
        plus == std::string::npos || plus < open) {
      continue;
    }
    const std::string module = line.substr(open + 1, plus - open - 1);
    bool skip = false;
    for (const char* s : kSkipped) skip = skip || module.find(s) != std::string::npos;
    if (skip) continue;
    return module.find(".so") != std::string::npos ? "" : report;
  }
  return report.find("ERROR:") != std::string::npos ? report : "";
}

class Runner {
 public:
  // Runs tapsift on `bytes` saved as `name` with load flag `flag` (s: the -1 defaults), the
  // detailed listing and export `form`, and checks the promise.
  RunResult run(const std::string& name, const std::string& bytes, const std::string& flag,
                const std::string& form) {
    TempDir run_dir;
    const fs::path data = run_dir.path() / "data";
    fs::create_directory(data);
    const std::string input = (data / name).string();
    tapsift::testing::write_file(input, bytes);
    return check(name, input, flag, form, run_dir.path(), data);
  }

  // Runs on `input` (a file already set up in `data`, inside `root`) and checks the promise.
  // With `delete_after_choice`, the input is removed once it was chosen, before the load.
  RunResult check(const std::string& label, const std::string& input, const std::string& flag,
                  const std::string& form, const fs::path& root, const fs::path& data,
                  bool delete_after_choice = false) {
    std::string answers = input + "\n" + flag + "\n";
    if (flag == "s") answers += "-1\n-1\n-1\n-1\n";
    answers += "c\n" + form + "\n";
    const std::string what = label + " (load " + flag + ", export " + form + ")";
    TempDir scratch;
    const std::string run =
        delete_after_choice ? deleting_first_answer(command(), scratch) : command();
    RunResult r = tapsift::testing::run_command(run, data.string(), answers, kRunSeconds);

    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": exit status " << r.status << "\n"
                                                << r.err;
    if (r.status == 1) {
      const bool one_line =
          !r.err.empty() && r.err.back() == '\n' && r.err.find('\n') == r.err.size() - 1;
      EXPECT_TRUE(one_line) << what << ": not one message on standard error:\n" << r.err;
      EXPECT_EQ(r.err.find("Out of memory"), std::string::npos) << what << ": " << r.err;
      if (r.out.find("Enter s or c or n :") == std::string::npos) {
        // The load failed: nothing may have been written.
        for (const auto& e : fs::directory_iterator(data)) {
          EXPECT_EQ(e.path().string(), input) << what << ": output after a failed load";
        }
      }
    }
    for (const auto& e : fs::directory_iterator(root)) {
      EXPECT_EQ(e.path(), data) << what << ": written outside the input's directory";
    }
    check_sanitizer_logs(what);
    return r;
  }

 private:
  // `command` fed the first answer (the input's name); once it asks for the load flag, the
  // input is removed and the other answers follow.
  static std::string deleting_first_answer(const std::string& command, const TempDir& scratch) {
    const std::string out = shell_quote(scratch.file("stdout"));
    const std::string script =
        "(IFS= read -r input; printf '%s\\n' \"$input\"; "
        "until grep -q 'Enter a or n or s' " +
        out +
        " 2>/dev/null; do sleep 0.05; done; "
        "rm -f \"$input\"; cat) | " +
        command + " >" + out + "; status=$?; cat " + out + "; exit $status";
    return "sh -c " + shell_quote(script);
  }

  std::string command() const {
    std::string env = "TAPSIFT_LOAD_SECONDS=" + std::string(kLoadSeconds);
    if (kSanitized) {
      const std::string log = (logs_.path() / "report").string();
      const char* asan = std::getenv("ASAN_OPTIONS");
      const char* ubsan = std::getenv("UBSAN_OPTIONS");
      env += " ASAN_OPTIONS=" +
             shell_quote(std::string(asan ? asan : "") + ":log_path=" + log + ":symbolize=0");
      env += " UBSAN_OPTIONS=" + shell_quote(std::string(ubsan ? ubsan : "") + ":log_path=" + log);
      return "env " + env + " " + shell_quote(TAPSIFT_BIN);
    }
    return "sh -c " +
           shell_quote("ulimit -v 4000000 && exec env " + env + " " + shell_quote(TAPSIFT_BIN));
  }

  void check_sanitizer_logs(const std::string& what) {
    for (const auto& e : fs::directory_iterator(logs_.path())) {
      const std::string report = tapsift::testing::read_file(e.path().string());
      fs::remove(e.path());
      const std::string fault = our_fault(report);
      EXPECT_TRUE(fault.empty()) << what << ": sanitizer report in our code:\n" << fault;
    }
  }

  TempDir logs_;
};

constexpr const char* kForms[] = {"b", "a", "h"};

// A family of damaged copies is run in shards, each a test of its own, so that no one test
// holds the suite up: shard k of n takes every n-th damaged file from the k-th.
struct Shard {
  const char* name;
  std::vector<Sample> (*family)(const Sample&);  // null: the committed faults
  int index, count;
};

// Whether the damaged file of `position` (counted over the whole family) is the shard's.
bool in_shard(const Shard& shard, std::size_t position) {
  return position % static_cast<std::size_t>(shard.count) == static_cast<std::size_t>(shard.index);
}

void run_family(const Shard& shard) {
  Runner runner;
  std::size_t i = 0;
  for (const Sample& seed : seeds()) {
    for (const Sample& s : shard.family(seed)) {
      const std::size_t position = i++;
      if (position % kStride != 0 || !in_shard(shard, position / kStride)) continue;
      for (const char* flag : {"a", "n", "s"}) runner.run(s.name, s.bytes, flag, kForms[i % 3]);
    }
  }
}

TEST(Robustness, ValidSeedsLoadAndExportCompletely) {
  Runner runner;
  for (const Sample& s : seeds()) {
    for (const char* form : kForms) {
      TempDir dir;
      const fs::path data = dir.path() / "data";
      fs::create_directory(data);
      const std::string input = (data / s.name).string();
      tapsift::testing::write_file(input, s.bytes);
      RunResult r = runner.check(s.name, input, "a", form, dir.path(), data);
      // The grey seed's time history holds fractions: the 16-bit forms refuse it, whole.
      const bool refused = s.name == "grey.hdf" && *form != 'a';
      if (refused) {
        EXPECT_EQ(r.status, 1) << s.name << " export " << form;
        EXPECT_NE(r.err.find("do not fit the 16-bit"), std::string::npos)
            << s.name << ": " << r.err;
      } else {
        EXPECT_EQ(r.status, 0) << s.name << ": " << r.err;
      }
      std::size_t outputs = 0;
      for (const auto& e : fs::directory_iterator(data)) {
        outputs += e.path().extension() == ".hed" ||
                   e.path().extension() == std::string(".") + (*form == 'a'   ? "asc"
                                                               : *form == 'h' ? "hex"
                                                                              : "bin");
      }
      EXPECT_EQ(outputs, refused ? 1u : 2u) << s.name << " export " << form;
    }
  }
}

// Inputs that made the program or the HDF library fail before (tests/corpus/*.hdf): each ends
// with one message and status 1, but for the loads that the damage leaves whole.
void run_committed_faults(const Shard& shard) {
  // The damage renamed the time history, which a load without it never reads.
  const std::set<std::pair<std::string, std::string>> whole = {
      {"committed-library-hdf-read-attrs.hdf", "n"}};
  Runner runner;
  std::size_t i = 0;
  for (const Sample& s : tapsift::corpus::damaged_corpus({}, TAPSIFT_CORPUS_DIR)) {
    for (const char* flag : {"a", "n", "s"}) {
      // One run a position: the runs of a slow file fall in different shards.
      const std::size_t position = i++;
      const char* form = kForms[position % 3];
      if (!in_shard(shard, position)) continue;
      const RunResult r = runner.run(s.name, s.bytes, flag, form);
      EXPECT_EQ(r.status, whole.count({s.name, flag}) != 0 ? 0 : 1)
          << s.name << " (load " << flag << "): " << r.err;
    }
  }
}

// Every damaged copy, with every load and one export each, ends with one message and status 1,
// or with whole files; never a crash, a hang, or a file outside the input's directory. One test
// a shard: Robustness.<family>_<k>of<n>.
class DamagedFiles : public ::testing::Test {
 public:
  explicit DamagedFiles(Shard shard) : shard_(shard) {}
  void TestBody() override {
    shard_.family != nullptr ? run_family(shard_) : run_committed_faults(shard_);
  }

 private:
  Shard shard_;
};

// Shards of a few seconds each in the normal build.
const bool kShardsRegistered = [] {
  const struct {
    const char* name;
    std::vector<Sample> (*family)(const Sample&);
    int count;
  } families[] = {
      {"TruncatedFiles", tapsift::corpus::truncated, 3},
      {"BitFlips", tapsift::corpus::bit_flips, 5},
      {"LimitValuesInCountsOffsetsAndLengths", tapsift::corpus::limit_values, 5},
      {"OverwrittenRegions", tapsift::corpus::overwritten, 2},
      {"CommittedFaults", nullptr, 3},
  };
  for (const auto& f : families) {
    for (int k = 0; k < f.count; ++k) {
      const Shard shard{f.name, f.family, k, f.count};
      const std::string name =
          std::string(f.name) + "_" + std::to_string(k + 1) + "of" + std::to_string(f.count);
      ::testing::RegisterTest("Robustness", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [shard]() -> ::testing::Test* { return new DamagedFiles(shard); });
    }
  }
  return true;
}();

// A load on which the HDF library loops forever is stopped by its CPU-time bound (2 s for a
// small file), well before the bound on waiting.
TEST(Robustness, ALibraryLoopOnASmallFileEndsAtTheCpuBound) {
  const std::string loop =
      tapsift::testing::read_file(std::string(TAPSIFT_CORPUS_DIR) + "/library-endless-loop.hdf");
  ASSERT_FALSE(loop.empty());
  Runner runner;
  for (const char* flag : {"a", "n"}) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    const std::string input = (data / "loop.hdf").string();
    tapsift::testing::write_file(input, loop);
    const RunResult r = runner.check("loop.hdf", input, flag, "b", dir.path(), data);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not read " + input +
                         ": the HDF library did not finish within 2 seconds; the file is damaged "
                         "or not an HDF4 file.\n");
  }
}

// A file whose element list names one element twice: the scan of that list before the SD
// interface opens the file ends (once cycled for ever, until the load's CPU-time bound), and the
// load ends with what the library says of the file.
TEST(Robustness, AnElementListedTwiceEndsTheScanOfTheFile) {
  const std::string twice = tapsift::testing::read_file(std::string(TAPSIFT_CORPUS_DIR) +
                                                        "/loops-element-listed-twice.hdf");
  ASSERT_FALSE(twice.empty());
  Runner runner;
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  const std::string input = (data / "twice.hdf").string();
  tapsift::testing::write_file(input, twice);
  const RunResult r = runner.check("twice.hdf", input, "a", "b", dir.path(), data);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not open >" + input + "< for reading check paths and permisions.\n");
}

// An interrupt while the load's child runs ends the run as always, and the child with it: it is
// never left running. The test process adopts the orphan to see how it ended.
TEST(Robustness, AnInterruptDuringTheLoadLeavesNoChild) {
  const std::string loop =
      tapsift::testing::read_file(std::string(TAPSIFT_CORPUS_DIR) + "/library-endless-loop.hdf");
  ASSERT_FALSE(loop.empty());
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    const std::string input = dir.file("loop.hdf");
    tapsift::testing::write_file(input, loop);
    int in[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      // A test run in the background may have inherited the signals ignored, which tapsift keeps.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      dup2(in[0], STDIN_FILENO);
      dup2(err[1], STDERR_FILENO);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      for (int fd : {in[0], in[1], err[0], err[1], null_fd}) close(fd);
      execl(TAPSIFT_BIN, TAPSIFT_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(err[1]);
    const std::string answers = input + "\na\nc\nb\n";
    ASSERT_EQ(write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    close(in[1]);
    // The load's child, once it runs (its CPU-time bound is 2 s).
    pid_t loader = 0;
    const std::string children =
        "/proc/" + std::to_string(run) + "/task/" + std::to_string(run) + "/children";
    for (int i = 0; i < 1000 && loader == 0; ++i) {
      std::ifstream(children) >> loader;
      if (loader == 0) usleep(1000);
    }
    ASSERT_NE(loader, 0);
    kill(run, sig);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << sig;
    std::string message(256, '\0');
    const ssize_t n = read(err[0], message.data(), message.size());
    close(err[0]);
    message.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(message, "Interrupted.\n") << sig;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; ++i) {
      ended = waitpid(loader, &status, WNOHANG);
      if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
      kill(loader, SIGKILL);
      waitpid(loader, &status, 0);
      ADD_FAILURE() << sig << ": the load's child outlived the run";
      continue;
    }
    // Killed by the run's handler or at its parent's end; or, had the interrupt come before it
    // could follow its parent, it ended itself at once.
    EXPECT_EQ(ended, loader) << sig;
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 1))
        << sig;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// What cannot be a file of a test, chosen as one, ends the run at once with a message naming it
// and status 1: nothing may open it in a way that blocks, or read it for long.
TEST(Robustness, BadKindsOfInputEndWithAMessage) {
  enum Kind { kFifo, kDevice, kDirectory, kSocket, kSparseZeros, kDeletedAfterChoice };
  const struct {
    Kind kind;
    const char* message;  // after "<input>" (the device: "/dev/zero")
  } cases[] = {
      {kFifo, ": it is a FIFO, not a regular file."},
      {kDevice, ": it is a character device, not a regular file."},
      {kDirectory, ": it is a directory, not a regular file."},
      {kSocket, ": it is a socket, not a regular file."},
      {kSparseZeros, "< for reading check paths and permisions."},
      {kDeletedAfterChoice, "< for reading check paths and permisions."},
  };
  Runner runner;
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    std::string input = (data / "odd.hdf").string();
    switch (c.kind) {
      case kFifo:
        ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
        break;
      case kDevice:
        input = "/dev/zero";
        break;
      case kDirectory:
        fs::create_directory(input);
        break;
      case kSocket: {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(input.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, input.c_str(), input.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(fd);
        break;
      }
      case kSparseZeros:
        tapsift::testing::write_file(input, "");
        fs::resize_file(input, std::uintmax_t{8} << 30);
        break;
      case kDeletedAfterChoice:
        tapsift::testing::write_file(input, seeds().front().bytes);
        break;
    }
    const RunResult r = runner.check("odd.hdf kind " + std::to_string(c.kind), input, "a", "b",
                                     dir.path(), data, c.kind == kDeletedAfterChoice);
    const bool opened = c.kind == kSparseZeros || c.kind == kDeletedAfterChoice;
    EXPECT_EQ(r.status, 1) << c.kind;
    EXPECT_EQ(r.err, (opened ? "Could not open >" : "Could not read ") + input + c.message + "\n")
        << c.kind;
  }
}

TEST(Robustness, InputsThatAreNoHdfFile) {
  Runner runner;
  const std::string& valid = seeds().front().bytes;
  const Sample cases[] = {
      {"empty.hdf", ""},
      {"text.hdf", "This is not an HDF file.\n"},
      {"magic.hdf", valid.substr(0, 4)},
      {"magic-zeros.hdf", valid.substr(0, 4) + std::string(4096, '\0')},
      {"magic-ones.hdf", valid.substr(0, 4) + std::string(4096, '\xff')},
  };
  for (const Sample& c : cases) {
    for (const char* flag : {"a", "n"}) runner.run(c.name, c.bytes, flag, "b");
  }

  // A file it may not read, and a valid file followed by a hole of 3 GB.
  enum Kind { kUnreadable, kSparse };
  for (Kind kind : {kUnreadable, kSparse}) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    const std::string input = (data / "odd.hdf").string();
    switch (kind) {
      case kUnreadable:
        tapsift::testing::write_file(input, valid);
        chmod(input.c_str(), 0);
        break;
      case kSparse:
        tapsift::testing::write_file(input, valid);
        fs::resize_file(input, std::uintmax_t{3} << 30);
        break;
    }
    RunResult r =
        runner.check("odd.hdf kind " + std::to_string(kind), input, "a", "b", dir.path(), data);
    // Root reads a file without read permission; a hole after a whole file changes nothing.
    if (kind == kSparse) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else if (geteuid() != 0) {
      EXPECT_EQ(r.status, 1) << kind << ": " << r.err;
    }
  }
}

// Data sets whose stored bytes cannot give what their dimensions claim are refused by name,
// before memory is asked for.
TEST(Robustness, ClaimedSizesBeyondTheStoredDataAreRefused) {
  Runner runner;
  const Sample& plain = seeds().front();  // Time_Series int16 4 x 37
  const Sample* packed = nullptr;         // Time_Series int16 4 x 53, deflate
  for (const Sample& s : seeds()) packed = s.name == "packed.hdf" ? &s : packed;
  ASSERT_NE(packed, nullptr);
  struct Case {
    Sample file;
    const char* message;
  };
  const Case cases[] = {
      {tapsift::corpus::with_dimension(plain, 37, 0x100000),
       "Could not read data set Time_Series: it claims 8388608 bytes, more than the file can "
       "hold ("},
      {tapsift::corpus::with_dimension(plain, 37, 0x7FFFFFFF),
       "Could not read data set Time_Series: it claims 17179869176 bytes, more than "},
      {tapsift::corpus::with_dimension(*packed, 53, 0x100000),
       "Could not read data set Time_Series: it claims 8388608 bytes, more than its "},
  };
  for (const Case& c : cases) {
    for (const char* flag : {"a", "s"}) {
      TempDir dir;
      const fs::path data = dir.path() / "data";
      fs::create_directory(data);
      const std::string input = (data / c.file.name).string();
      tapsift::testing::write_file(input, c.file.bytes);
      RunResult r = runner.check(c.file.name, input, flag, "b", dir.path(), data);
      EXPECT_EQ(r.status, 1) << c.file.name;
      EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.file.name << ": " << r.err;
    }
  }

  // Never written: fill values only up to the allowance; the flag n never reads it.
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  const std::string input = (data / "unwritten.hdf").string();
  tapsift::corpus::write_unwritten_file(input, 10000, 10000);
  RunResult r = runner.check("unwritten.hdf", input, "a", "b", dir.path(), data);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Could not read data set Time_Series: it was never written and claims 200000000 "
            "bytes of fill values, more than the 64.0 MB allowed for them.\n");
  r = runner.check("unwritten.hdf", input, "n", "b", dir.path(), data);
  EXPECT_EQ(r.status, 0) << r.err;
}

// The tap file of `coder` (nullptr: the time history uncompressed), its bytes.
std::string tap_file_bytes(const tapsift::tools::Coder* coder) {
  TempDir dir;
  tapsift::tools::TapFileSpec spec;
  spec.taps = 4;
  spec.samples = 37;
  if (coder != nullptr) {
    spec.ts_deflate = true;
    spec.ts_coder = *coder;
  }
  const std::string path = dir.file("seed.hdf");
  tapsift::tools::write_tap_file(spec, path);
  return tapsift::testing::read_file(path);
}

// `bytes` with the length of the one descriptor that `pick` chooses set to `length`.
std::string with_length(std::string bytes, bool (*pick)(const tapsift::corpus::Descriptor&),
                        std::uint32_t length) {
  std::vector<std::size_t> picked;
  for (const auto& d : tapsift::corpus::parse_layout(bytes).descriptors) {
    if (pick(d)) picked.push_back(d.at);
  }
  EXPECT_EQ(picked.size(), 1u);
  if (picked.size() != 1) return bytes;
  for (int i = 0; i < 4; ++i) {
    bytes[picked[0] + 8 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  }
  return bytes;
}

// A data set whose storage the file describes wrongly is damage, never data: the file is refused
// with the same message on every run, before anything is written (whereas the library, left to
// itself, reads bytes of its own memory or beyond the data set, and gives other values on other
// runs). One that was never written still reads as fill values (see above).
TEST(Robustness, DamagedStorageIsRefusedOnEveryRun) {
  using tapsift::corpus::Descriptor;
  using tapsift::tools::Coder;
  constexpr std::uint16_t kData = 702;                  // a data set's data
  constexpr std::uint16_t kSpecialData = 0x4000 | 702;  // ... stored specially (compressed)
  const Coder deflate = Coder::kDeflate, rle = Coder::kRle, huffman = Coder::kSkippingHuffman;
  const auto special = [](const Descriptor& d) { return d.tag == kSpecialData; };
  // Ts_Multiplier is the one data set of 8 bytes (a float64) in this file.
  const auto multiplier = [](const Descriptor& d) { return d.tag == kData && d.length == 8; };
  const std::string cut_short = "the description of how element 702/9 is stored is cut short (";
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;        // after "Could not read <input>: "
    bool time_series_only;  // the damage is the time history's: a load without it is whole
  };
  const std::string deflated = tap_file_bytes(&deflate);
  const Case cases[] = {
      {"deflate-0.hdf", with_length(deflated, special, 0), cut_short + "0 of at least 14 bytes)",
       false},
      {"deflate-1.hdf", with_length(deflated, special, 1), cut_short + "1 of at least 14 bytes)",
       false},
      {"rle-0.hdf", with_length(tap_file_bytes(&rle), special, 0),
       cut_short + "0 of at least 14 bytes)", false},
      {"rle-1.hdf", with_length(tap_file_bytes(&rle), special, 1),
       cut_short + "1 of at least 14 bytes)", false},
      {"huffman-0.hdf", with_length(tap_file_bytes(&huffman), special, 0),
       cut_short + "0 of at least 14 bytes)", false},
      {"huffman-1.hdf", with_length(tap_file_bytes(&huffman), special, 1),
       cut_short + "1 of at least 14 bytes)", false},
      {"longer.hdf", with_length(tap_file_bytes(nullptr), multiplier, 12),
       "data set Ts_Multiplier stores 12 bytes where its dimensions and type declare 8", false},
      // Twice the samples its compressed data holds: the library would make up the rest.
      {"wider.hdf", tapsift::corpus::with_dimension({"wider.hdf", deflated}, 37, 74).bytes,
       "data set Time_Series decodes to 296 bytes where its dimensions and type declare 592", true},
  };
  Runner runner;
  for (const Case& c : cases) {
    for (const char* flag : {"a", "s", "n"}) {
      const bool whole = c.time_series_only && *flag == 'n';
      for (int run = 0; run < 3; ++run) {
        TempDir dir;
        const fs::path data = dir.path() / "data";
        fs::create_directory(data);
        const std::string input = (data / c.name).string();
        tapsift::testing::write_file(input, c.bytes);
        const RunResult r = runner.check(c.name, input, flag, kForms[run], dir.path(), data);
        const std::string what =
            std::string(c.name) + " (load " + flag + ", run " + std::to_string(run) + ")";
        EXPECT_EQ(r.status, whole ? 0 : 1) << what << ": " << r.err;
        if (whole) continue;
        EXPECT_EQ(r.err, "Could not read " + input + ": " + c.why +
                             "; the file is damaged or not an HDF4 file.\n")
            << what;
      }
    }
    // The command line's listing without a sample read refuses it too.
    TempDir dir;
    const std::string input = dir.file(c.name);
    tapsift::testing::write_file(input, c.bytes);
    const RunResult r =
        tapsift::testing::run_command(shell_quote(TAPSIFT_BIN) + " --info " + shell_quote(input),
                                      dir.path().string(), "", kRunSeconds);
    EXPECT_EQ(r.status, 1) << c.name << " --info";
    EXPECT_EQ(r.err, "tapsift: " + input + ": Could not read " + input + ": " + c.why +
                         "; the file is damaged or not an HDF4 file.\n")
        << c.name << " --info";
  }
  // The same files undamaged load, with every flag.
  for (const Coder* coder : {&deflate, &rle, &huffman, static_cast<const Coder*>(nullptr)}) {
    const std::string bytes = tap_file_bytes(coder);
    for (const char* flag : {"a", "s", "n"}) {
      TempDir dir;
      const fs::path data = dir.path() / "data";
      fs::create_directory(data);
      const std::string input = (data / "whole.hdf").string();
      tapsift::testing::write_file(input, bytes);
      const RunResult r = runner.check("whole.hdf", input, flag, "a", dir.path(), data);
      EXPECT_EQ(r.status, 0) << (coder ? static_cast<int>(*coder) : -1) << " " << flag << ": "
                             << r.err;
    }
  }
}

}  // namespace

namespace chunk_damage {

using tapsift::corpus::Descriptor;
using tapsift::tools::NumberType;

constexpr std::uint16_t kChunk = 61;  // a chunk stored as it is
constexpr std::uint16_t kCompressedChunk = 0x4000 | 61;
constexpr std::uint16_t kCompressedData = 40;         // the stream of a compressed chunk
constexpr std::uint16_t kChunkedData = 0x4000 | 702;  // a data set's chunked storage description

// The file of a 6 x 40 time history of `type` in chunks of `chunk`, deflated when `deflate`.
std::string chunked_file(NumberType type, std::vector<std::int32_t> chunk, bool deflate) {
  TempDir dir;
  tapsift::tools::TapFileSpec spec;
  spec.taps = 6;
  spec.samples = 40;
  spec.ts_type = type;
  spec.ts_chunk = std::move(chunk);
  spec.ts_deflate = deflate;
  const std::string path = dir.file("seed.hdf");
  tapsift::tools::write_tap_file(spec, path);
  return tapsift::testing::read_file(path);
}

// The descriptor of the `n`-th element (from 0, in file order) of `tag`.
Descriptor nth(const std::string& bytes, std::uint16_t tag, std::size_t n) {
  std::vector<Descriptor> found;
  for (const Descriptor& d : tapsift::corpus::parse_layout(bytes).descriptors) {
    if (d.tag == tag) found.push_back(d);
  }
  EXPECT_LT(n, found.size()) << "element " << n << " of tag " << tag;
  return n < found.size() ? found[n] : Descriptor{};
}

void put_be(std::string& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
  }
}

// The descriptor of chunk `n` (row-major: the writer writes them in that order) with its length,
// offset or tag changed.
std::string with_chunk_length(std::string bytes, std::uint16_t tag, std::size_t n,
                              std::uint32_t length) {
  put_be(bytes, nth(bytes, tag, n).at + 8, length, 4);
  return bytes;
}
std::string with_chunk_offset(std::string bytes, std::uint16_t tag, std::size_t n,
                              std::uint32_t offset) {
  put_be(bytes, nth(bytes, tag, n).at + 4, offset, 4);
  return bytes;
}
std::string with_chunk_tag(std::string bytes, std::uint16_t tag, std::size_t n,
                           std::uint16_t new_tag) {
  put_be(bytes, nth(bytes, tag, n).at, new_tag, 2);
  return bytes;
}
// The chunked storage description with dimension `d`'s length (`chunk_length`: its chunks'
// length) set to `value`: after 35 bytes of header, 12 a dimension (flags, length, chunk length).
std::string with_dimension_field(std::string bytes, int d, bool chunk_length, std::uint32_t value) {
  put_be(bytes, nth(bytes, kChunkedData, 0).offset + 39 + 12 * d + (chunk_length ? 4 : 0), value,
         4);
  return bytes;
}

// `bytes`, exported once in each form, is refused with `why` every time (status 1); nothing is
// left beside the input but, when the fault is found at the export (`listing_stays`), its
// listing: the export and its temporary are gone.
void expect_refused_on_every_run(Runner& runner, const std::string& name, const std::string& bytes,
                                 const std::string& why, bool listing_stays) {
  for (int run = 0; run < 3; ++run) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    const std::string input = (data / name).string();
    tapsift::testing::write_file(input, bytes);
    const RunResult r = runner.check(name, input, "a", kForms[run], dir.path(), data);
    const std::string what = name + " (run " + std::to_string(run) + ")";
    EXPECT_EQ(r.status, 1) << what << ": " << r.err;
    EXPECT_EQ(r.err, "Could not read " + input + ": " + why +
                         "; the file is damaged or not an HDF4 file.\n")
        << what;
    for (const auto& e : fs::directory_iterator(data)) {
      const bool listing = listing_stays && e.path().extension() == ".hed";
      EXPECT_TRUE(e.path().string() == input || listing) << what << ": " << e.path();
    }
  }
}

// A chunked time history whose chunk map disagrees with what its chunks can hold is refused
// before its first byte is exported, and a deflated chunk that decodes to another length than a
// chunk's is refused as it is decoded, its export removed: the same message on every run and
// in every form, where the library alone exports rows of other chunks, zeros, a lost byte or its
// own memory. Each file is a valid one with one field changed.
TEST(Robustness, DamagedChunksAreRefusedOnEveryRun) {
  const std::string plain = chunked_file(NumberType::kInt16, {2, 16}, false);    // grid 3 x 3
  const std::string square = chunked_file(NumberType::kFloat32, {4, 8}, false);  // grid 2 x 5
  const std::string deflated = chunked_file(NumberType::kInt16, {3, 16}, true);  // grid 2 x 3
  const std::string ts = " of data set Time_Series ";
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;     // after "Could not read <input>: "
    bool at_the_export;  // found as the chunk is decoded, after the listing
  };
  const Case cases[] = {
      {"length-63.hdf", with_chunk_length(plain, kChunk, 3, 63),
       "chunk (1, 0)" + ts + "stores 63 bytes where its size and type require 64", false},
      {"length-0.hdf", with_chunk_length(plain, kChunk, 3, 0),
       "chunk (1, 0)" + ts + "stores 0 bytes where its size and type require 64", false},
      {"beyond.hdf",
       with_chunk_offset(plain, kChunk, 8, static_cast<std::uint32_t>(plain.size() - 10)),
       "chunk (2, 2)" + ts + "lies beyond the end of the file (bytes " +
           std::to_string(plain.size() - 10) + " to " + std::to_string(plain.size() + 54) + " of " +
           std::to_string(plain.size()) + ")",
       false},
      {"overlap.hdf", with_chunk_offset(plain, kChunk, 5, nth(plain, kChunk, 4).offset + 32),
       "chunk (1, 2)" + ts + "lies where chunk (1, 1) lies", false},
      {"chunk-rows-65536.hdf", with_dimension_field(plain, 0, true, 65536),
       "chunk (0, 0)" + ts + "stores 64 bytes where its size and type require 2097152", false},
      {"columns-0.hdf", with_dimension_field(square, 1, false, 0),
       "chunk (1, 0)" + ts + "lies where chunk (0, 0) lies", false},
      {"compressed-length-0.hdf", with_chunk_length(deflated, kCompressedData, 1, 0),
       "chunk (0, 1)" + ts + "is compressed into no bytes", false},
      {"not-compressed.hdf", with_chunk_tag(deflated, kCompressedChunk, 1, kChunk),
       "chunk (0, 1)" + ts + "is not a whole deflated stream", true},
      {"decodes-short.hdf", with_dimension_field(deflated, 0, true, 4),
       "chunk (0, 0)" + ts + "decodes to 96 bytes where its size and type require 128", true},
      {"decodes-long.hdf", with_dimension_field(deflated, 0, true, 2),
       "chunk (0, 0)" + ts + "decodes to more than the 64 bytes its size and type require", true},
  };
  Runner runner;
  for (const Case& c : cases) {
    expect_refused_on_every_run(runner, c.name, c.bytes, c.why, c.at_the_export);
  }
  // The files they came from export whole.
  for (const std::string* bytes : {&plain, &square, &deflated}) {
    const RunResult r = runner.run("whole.hdf", *bytes, "a", "a");
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A time history deflated as one stream that does not decode to exactly its bytes is refused as
// it is decoded (in order when it is larger than is decoded whole), its export removed: the
// same message, which names the data set's deflated data, on every run and in every form. Each
// file is a valid one with its stream changed.
TEST(Robustness, ADamagedDeflatedStreamIsRefusedOnEveryRun) {
  TempDir seed;
  tapsift::tools::TapFileSpec spec;
  spec.taps = 64;
  spec.samples = 70001;  // 9 MB of samples
  spec.ts_signal = true;
  spec.ts_deflate = true;
  tapsift::tools::write_tap_file(spec, seed.file("seed.hdf"));
  spec.samples = 1001;  // 128 kB: decoded whole
  tapsift::tools::write_tap_file(spec, seed.file("small.hdf"));
  const auto flip = [](std::string bytes) {
    const Descriptor d = nth(bytes, kCompressedData, 0);
    for (std::size_t i = 0; i < 64; ++i) bytes[d.offset + d.length / 2 + i] ^= '\x5a';
    return bytes;
  };
  // A zlib header that declares a window of 64 kB (deflate's is at most 32 kB), its check bits
  // mended.
  const auto wide_window = [](std::string bytes) {
    const Descriptor d = nth(bytes, kCompressedData, 0);
    const auto flags =
        static_cast<unsigned>(static_cast<unsigned char>(bytes[d.offset + 1]) & 0xc0);
    bytes[d.offset] = '\x88';
    bytes[d.offset + 1] = static_cast<char>(flags + 31 - (0x8800 + flags) % 31);
    return bytes;
  };
  const std::string stream = tapsift::testing::read_file(seed.file("seed.hdf"));
  const std::string small = tapsift::testing::read_file(seed.file("small.hdf"));
  const Descriptor d = nth(stream, kCompressedData, 0);
  const std::string ts = "the deflated data of data set Time_Series ";
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;  // after "Could not read <input>: "
  };
  const Case cases[] = {
      {"flipped.hdf", flip(stream),
       ts + "decodes to more than the 8960128 bytes its size and type require"},
      {"cut.hdf", with_chunk_length(stream, kCompressedData, 0, d.length - 100),
       ts + "is not a whole deflated stream"},
      {"small-flipped.hdf", flip(small),
       ts + "decodes to more than the 128128 bytes its size and type require"},
      {"window.hdf", wide_window(stream), ts + "is not a whole deflated stream"},
      {"small-window.hdf", wide_window(small), ts + "is not a whole deflated stream"},
  };
  Runner runner;
  for (const Case& c : cases) expect_refused_on_every_run(runner, c.name, c.bytes, c.why, true);
}

}  // namespace chunk_damage
