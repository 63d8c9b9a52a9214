#include "processes/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "files/system_calls.hpp"
#include "processes/interrupts.hpp"
#include "processes/threads.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TAPSIFT_CHILD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAPSIFT_CHILD_SANITIZED 1
#endif
#endif

namespace tapsift::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kAlign = 64;
constexpr std::size_t kMinArena = std::size_t{64} << 20;
// How often the parent looks at the child's CPU time, and the child at its own reads.
constexpr milliseconds kTick{50};
constexpr milliseconds kProgressTick{200};
// CPU time that counts as progress: a child that computes is not idle. (The child's own progress
// reporter spends far less than this in the longest idle bound.)
constexpr milliseconds kCpuProgress{50};

// --- frames on the pipe: a tag byte, a little-endian 64-bit length, the payload ---

// kRaised carries the what() of an exception; kRaisedError an rt::Error: the length of its
// detail (8 bytes, little-endian), the detail, then the message.
enum Tag : char { kProgress = 'p', kReturned = 'r', kRaised = 'x', kRaisedError = 'e' };
constexpr std::size_t kHeader = 9;

// Frames are written whole by one thread at a time (the child's progress reporter and its main
// thread share the pipe).
std::mutex g_write_mutex;

void send_frame(SystemCalls& sys, int fd, Tag tag, const std::string& payload) {
  char header[kHeader];
  header[0] = tag;
  for (int i = 0; i < 8; ++i) {
    header[1 + i] = static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xFF);
  }
  std::lock_guard<std::mutex> lock(g_write_mutex);
  // A failed write leaves the parent without a result, which it reports.
  if (write_all(sys, fd, header, kHeader) == 0) write_all(sys, fd, payload.data(), payload.size());
}

std::string encode_error(const rt::Error& e) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((std::uint64_t{e.detail().size()} >> (8 * i)) & 0xFF));
  }
  return out + e.detail() + e.what();
}

// The detail and the message of an error encoded by encode_error into `outcome`; a malformed
// payload is taken whole as the message.
void decode_error(const std::string& payload, ChildOutcome& outcome) {
  outcome.text = payload;
  if (payload.size() < 8) return;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) {
    length |= std::uint64_t{static_cast<unsigned char>(payload[i])} << (8 * i);
  }
  if (length > payload.size() - 8) return;
  outcome.detail = payload.substr(8, length);
  outcome.text = payload.substr(8 + length);
}

ChildOutcome ended(ChildOutcome::End end, int code, std::string text) {
  ChildOutcome outcome;
  outcome.end = end;
  outcome.code = code;
  outcome.text = std::move(text);
  return outcome;
}

// --- the child's side ---

// Bytes this process has read from files and pipes (and from the storage below them), less
// `own`: what the caller itself read to find out, from `io_fd`, this process's /proc/self/io
// held open. -1 when it cannot be told.
long long bytes_read(int io_fd, long long& own) {
  if (io_fd < 0) return -1;
  char text[512];
  const ssize_t n = pread(io_fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  long long total = 0;
  for (const char* key : {"rchar:", "read_bytes:"}) {
    const char* at = std::strstr(text, key);
    if (at != nullptr) total += std::strtoll(at + std::strlen(key), nullptr, 10);
  }
  total -= own;
  own += n;
  return total;
}

// A progress frame's payload: the bytes read so far, 8 bytes little-endian; none when unknown.
std::string reads_payload(long long bytes) {
  std::string payload;
  if (bytes < 0) return payload;
  for (int i = 0; i < 8; ++i) {
    payload.push_back(static_cast<char>((static_cast<std::uint64_t>(bytes) >> (8 * i)) & 0xFF));
  }
  return payload;
}

// Reports progress on `fd` whenever the process has read more since the last look (bytes_read
// of `io_fd`). Runs until the process ends.
void report_reads(SystemCalls& sys, int fd, int io_fd) {
  long long own = 0;
  long long last = bytes_read(io_fd, own);
  while (true) {
    std::this_thread::sleep_for(kProgressTick);
    const long long now = bytes_read(io_fd, own);
    if (now != last) send_frame(sys, fd, kProgress, reads_payload(now));
    last = now;
  }
}

#ifndef TAPSIFT_CHILD_SANITIZED
// Bytes of private writable memory (heap and private mappings) the process holds.
std::uint64_t data_bytes() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[8192];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "\nVmData:");
  return at == nullptr ? 0 : std::strtoull(at + 8, nullptr, 10) * 1024;
}
#endif

void apply_limits([[maybe_unused]] const ChildBounds& bounds) {
#ifndef TAPSIFT_CHILD_SANITIZED
  if (bounds.heap_allowance > 0) {
    const rlim_t bytes = static_cast<rlim_t>(data_bytes() + bounds.heap_allowance);
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_DATA, &limit);
  }
#endif
}

// Makes the child end with its parent, leaves the terminal's signals to the parent and silences
// its output. Ends the child at once when the parent is already gone.
void detach_from_terminal_and_follow(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP}) signal(sig, SIG_IGN);
  for (int sig : {SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
  }
}

[[noreturn]] void child_main(SystemCalls& sys, const ChildBounds& bounds, const ChildFunction& body,
                             int fd, pid_t parent, bool tell_reads) {
  detach_from_terminal_and_follow(parent);
  apply_limits(bounds);
  if (bounds.idle.count() > 0 || tell_reads) {
    // Without the reporter only CPU time and explicit reports show progress. Its file is opened
    // here, once, so that the body's own opens never find a descriptor taken or free by turns
    // (under a tight limit on open files, every run of one file gives the same answer).
    const int io_fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    std::thread reporter;
    if (system_threads().start(reporter, [&sys, fd, io_fd] { report_reads(sys, fd, io_fd); }) ==
        0) {
      reporter.detach();
    } else if (io_fd >= 0) {
      close(io_fd);
    }
  }
  ChildChannel channel(sys, fd);
  Tag tag = kReturned;
  std::string result;
  try {
    result = body(channel);
  } catch (const rt::Error& e) {
    tag = kRaisedError;
    result = encode_error(e);
  } catch (const std::exception& e) {
    tag = kRaised;
    result = e.what();
  } catch (...) {
    _exit(1);
  }
  send_frame(sys, fd, tag, result);
  _exit(0);
}

}  // namespace

std::chrono::nanoseconds cpu_bound_for(const ChildBounds& bounds, std::uint64_t output_bytes) {
  return std::chrono::nanoseconds(bounds.cpu) +
         bounds.cpu_per_output_mb * static_cast<std::int64_t>(output_bytes >> 20);
}

namespace {

// --- the parent's side ---

// Reads the child's frames, watches its bounds and reaps it.
class Watch {
 public:
  Watch(pid_t pid, int fd, const ChildBounds& bounds, const ChildReads& on_reads)
      : pid_(pid),
        fd_(fd),
        bounds_(bounds),
        on_reads_(on_reads),
        idle_deadline_(Clock::now() + bounds.idle) {
    if (clock_getcpuclockid(pid, &cpu_clock_) != 0) cpu_clock_ = -1;
#ifdef SYS_pidfd_open
    exit_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  ~Watch() {
    if (exit_fd_ >= 0) close(exit_fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The CPU-time bound as of now: it grows with the output written.
  std::chrono::nanoseconds cpu_bound() const {
    std::uint64_t made = bounds_.output != nullptr ? bounds_.output->bytes_written() : 0;
    struct stat st {};
    if (bounds_.output_file >= 0 && fstat(bounds_.output_file, &st) == 0 && st.st_size > 0) {
      made += static_cast<std::uint64_t>(st.st_size);
    }
    return cpu_bound_for(bounds_, made);
  }

  ChildOutcome wait() {
    ChildOutcome::End stopped = ChildOutcome::End::kReturned;
    std::chrono::nanoseconds bound{0};
    while (!reaped_) {
      if (fd_ >= 0) {
        read_some();
      } else {
        reap(WNOHANG);
        if (!reaped_) wait_for_exit();
      }
      if (reaped_) break;
      const std::optional<std::chrono::nanoseconds> cpu = cpu_used();
      if (cpu && *cpu - cpu_at_progress_ >= kCpuProgress) {
        cpu_at_progress_ = *cpu;
        idle_deadline_ = Clock::now() + bounds_.idle;
      } else if (runnable()) {
        // Waiting for a processor on a busy machine is not being stuck.
        idle_deadline_ = Clock::now() + bounds_.idle;
      }
      if (cpu && bounds_.cpu.count() > 0 && *cpu >= cpu_bound()) {
        stopped = ChildOutcome::End::kCpuBound;
        bound = cpu_bound();
      } else if (bounds_.idle.count() > 0 && Clock::now() >= idle_deadline_) {
        stopped = ChildOutcome::End::kIdleBound;
        bound = bounds_.idle;
      } else {
        continue;
      }
      kill(pid_, SIGKILL);
      reap(0);
    }
    if (fd_ >= 0) close(fd_);
    if (stopped != ChildOutcome::End::kReturned) {
      const auto ms = std::chrono::duration_cast<milliseconds>(bound).count();
      return ended(stopped, static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)), {});
    }
    return outcome();
  }

 private:
  // Waits up to 5 ms for the child to end; once it has closed its end of the pipe it is usually
  // ending, and the wait ends with it (a sleep of the whole 5 ms where the system cannot say).
  void wait_for_exit() {
    if (exit_fd_ < 0) {
      poll(nullptr, 0, 5);
      return;
    }
    pollfd pfd{exit_fd_, POLLIN, 0};
    poll(&pfd, 1, 5);
  }

  // Waits up to one tick for bytes from the child and takes in the frames they complete.
  void read_some() {
    auto wait = kTick;
    if (bounds_.idle.count() > 0) {
      const auto left = std::chrono::duration_cast<milliseconds>(idle_deadline_ - Clock::now());
      wait = std::clamp(left, milliseconds{0}, kTick);
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[65536];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    take_frames();
  }

  void take_frames() {
    std::size_t at = 0;
    while (pending_.size() - at >= kHeader) {
      std::uint64_t length = 0;
      for (int i = 0; i < 8; ++i) {
        length |= std::uint64_t{static_cast<unsigned char>(pending_[at + 1 + i])} << (8 * i);
      }
      if (length > pending_.size() - at - kHeader) break;
      const char tag = pending_[at];
      if (tag == kReturned || tag == kRaised || tag == kRaisedError) {
        result_tag_ = tag;
        result_ = pending_.substr(at + kHeader, length);
      } else if (tag == kProgress && length == 8 && on_reads_) {
        std::uint64_t bytes = 0;
        for (int i = 0; i < 8; ++i) {
          bytes |= std::uint64_t{static_cast<unsigned char>(pending_[at + kHeader + i])} << (8 * i);
        }
        on_reads_(bytes);
      }
      idle_deadline_ = Clock::now() + bounds_.idle;
      at += kHeader + length;
    }
    pending_.erase(0, at);
  }

  // Whether the child is running or ready to run (state R), as far as the system tells.
  bool runnable() const {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid_));
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
    const char* paren = std::strrchr(text, ')');
    return paren != nullptr && paren[1] == ' ' && paren[2] == 'R';
  }

  // The CPU time of all the child's threads so far; none when it cannot be told.
  std::optional<std::chrono::nanoseconds> cpu_used() const {
    timespec t{};
    if (cpu_clock_ == -1 || clock_gettime(cpu_clock_, &t) != 0) return std::nullopt;
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

  void reap(int flags) {
    while (true) {
      const pid_t r = waitpid(pid_, &status_, flags);
      if (r < 0 && errno == EINTR) continue;
      reaped_ = r == pid_ || (r < 0 && errno == ECHILD);
      return;
    }
  }

  ChildOutcome outcome() const {
    if (WIFSIGNALED(status_)) return ended(ChildOutcome::End::kSignaled, WTERMSIG(status_), {});
    const int code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    if (code != 0 || result_tag_ == 0) return ended(ChildOutcome::End::kExited, code, {});
    if (result_tag_ == kReturned) return ended(ChildOutcome::End::kReturned, 0, result_);
    ChildOutcome raised = ended(ChildOutcome::End::kRaised, 0, result_);
    if (result_tag_ == kRaisedError) decode_error(result_, raised);
    return raised;
  }

  pid_t pid_;
  int fd_;
  ChildBounds bounds_;
  const ChildReads& on_reads_;
  Clock::time_point idle_deadline_;
  std::chrono::nanoseconds cpu_at_progress_{0};
  clockid_t cpu_clock_ = -1;
  int exit_fd_ = -1;  // readable once the child has ended (a pidfd), or -1
  std::string pending_;
  char result_tag_ = 0;
  std::string result_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace

struct SharedArena::Mapping {
  std::byte* base = nullptr;
  std::size_t size = 0;
  int fd = -1;  // the memory file behind the mapping; -1 for an anonymous one
  Mapping(std::byte* b, std::size_t s, int f) : base(b), size(s), fd(f) {}
  ~Mapping() {
    munmap(base, size);
    if (fd >= 0) close(fd);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

void keep_from_children(const void* data, std::size_t bytes, bool keep) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  // Only advice: a failure leaves the pages as they were, shared with children as before.
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, keep ? MADV_DONTFORK : MADV_DOFORK);
  }
}

SharedArena::SharedArena(std::size_t max_bytes) : size_(max_bytes) {
  for (;; size_ /= 2) {
    // A memory file, so that the pages written can be counted; else an anonymous mapping.
    // Either is sparse: only pages written take memory.
    int fd = memfd_create("tapsift-arena", MFD_CLOEXEC);
    void* p = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size_)) == 0) {
      p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (p == MAP_FAILED) {
      if (fd >= 0) close(fd);
      fd = -1;
      p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
               -1, 0);
    }
    if (p != MAP_FAILED) {
      base_ = static_cast<std::byte*>(p);
      mapping_ = std::make_shared<Mapping>(base_, size_, fd);
      return;
    }
    error_ = errno;
    if (size_ / 2 < kMinArena) break;
  }
  size_ = 0;
}

std::byte* SharedArena::allocate(std::size_t bytes) {
  const std::size_t offset = (used_ + kAlign - 1) / kAlign * kAlign;
  if (offset > size_ || bytes > size_ - offset) return nullptr;
  used_ = offset + bytes;
  return base_ + offset;
}

bool SharedArena::holds(const void* p, std::size_t bytes) const {
  const auto* b = static_cast<const std::byte*>(p);
  return base_ != nullptr && b >= base_ && b <= base_ + used_ &&
         bytes <= static_cast<std::size_t>(base_ + used_ - b);
}

std::shared_ptr<std::byte[]> SharedArena::share(std::size_t offset) const {
  return std::shared_ptr<std::byte[]>(mapping_, base_ + offset);
}

std::uint64_t SharedArena::bytes_written() const {
  struct stat st {};
  if (mapping_ == nullptr || mapping_->fd < 0 || fstat(mapping_->fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

void ChildChannel::report_progress() { send_frame(sys_, fd_, kProgress, {}); }

ChildOutcome run_in_child(SystemCalls& sys, const ChildBounds& bounds, const ChildFunction& body,
                          const ChildReads& on_reads) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ended(ChildOutcome::End::kNoPipe, errno, {});
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(fds[0]);
    close(fds[1]);
    return ended(ChildOutcome::End::kNoFork, error, {});
  }
  if (pid == 0) {
    close(fds[0]);
    child_main(sys, bounds, body, fds[1], parent, static_cast<bool>(on_reads));
  }
  close(fds[1]);
  platform::set_interrupt_child(pid);
  ChildOutcome outcome = Watch(pid, fds[0], bounds, on_reads).wait();
  platform::set_interrupt_child(0);
  return outcome;
}

}  // namespace tapsift::platform
