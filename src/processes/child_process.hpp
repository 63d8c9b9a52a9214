#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "files/system_calls.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {

// Memory shared between this process and the children it starts after making it: one sparse
// mapping (only pages written take memory), handed out from its start by `allocate` and never
// given back. A child's allocations are seen by the parent at the same offsets; the child tells
// the parent how far it used the arena (the parent's `used` does not move).
//
// The mapping lives until this object and every pointer from `share` are gone.
class SharedArena {
 public:
  // Maps the largest region of at most `max_bytes` bytes, halving down to 64 MB, that the
  // process may have. When even that fails, `ok()` is false and `error()` gives the errno.
  explicit SharedArena(std::size_t max_bytes);

  bool ok() const { return base_ != nullptr; }
  int error() const { return error_; }
  std::byte* base() const { return base_; }
  std::size_t size() const { return size_; }
  std::size_t used() const { return used_; }

  // `bytes` bytes aligned to 64, after everything allocated before; nullptr when they do not fit.
  std::byte* allocate(std::size_t bytes);
  // Whether [p, p + bytes) lies in the part used so far.
  bool holds(const void* p, std::size_t bytes) const;
  // A pointer to offset `offset` that keeps the mapping alive.
  std::shared_ptr<std::byte[]> share(std::size_t offset) const;
  // Bytes of the mapping written so far, by any process (whole pages, as the system counts
  // them; 0 when it cannot tell).
  std::uint64_t bytes_written() const;

 private:
  struct Mapping;
  std::shared_ptr<Mapping> mapping_;
  std::byte* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  int error_ = 0;
};

// Whether the children this process starts from now on get the whole pages inside
// [data, data + bytes) (`keep` false, as every page is by default) or not at all (`keep` true):
// memory only this process uses, such as buffers kept from one FILE to the next, is then neither
// copied into each child's page tables nor marked copy-on-write, which would make this process
// fault on every page it writes again once the child is started. A child must never touch such
// memory; before that memory is given back to the allocator, call this again with `keep` false.
void keep_from_children(const void* data, std::size_t bytes, bool keep);

// What a child may spend. Zero means no bound.
struct ChildBounds {
  // CPU time of all the child's threads together. Waiting for a disk costs none.
  std::chrono::milliseconds cpu{0};
  // More CPU time for every MB the child has written into `output` so far: a child that makes
  // its result is working, while one caught in a loop writes nothing new.
  std::chrono::milliseconds cpu_per_output_mb{0};
  const SharedArena* output = nullptr;
  // A file the child writes its output to beside `output` (-1: none): its size counts too.
  int output_file = -1;
  // Wall-clock time in which the child shows no progress: it neither spends CPU time, nor reads a
  // byte from any file or pipe, nor calls ChildChannel::report_progress. A last resort for a
  // child that hangs without working.
  std::chrono::milliseconds idle{0};
  // Private memory (heap and private mappings) the child may take beyond what it holds when it
  // starts. Not applied in builds with the address sanitizer, which reserves its shadow memory
  // that way.
  std::uint64_t heap_allowance = 0;
};

// Called in the parent, while it waits, with the bytes the child has read from files and pipes
// so far, each time the child has read more.
using ChildReads = std::function<void(std::uint64_t bytes_read)>;
// The CPU-time bound of a child that has written `output_bytes` into its output: bounds.cpu and
// bounds.cpu_per_output_mb for every whole MB (2^20 bytes) of them.
std::chrono::nanoseconds cpu_bound_for(const ChildBounds& bounds, std::uint64_t output_bytes);

// The child's side of the connection to its parent.
class ChildChannel {
 public:
  ChildChannel(SystemCalls& sys, int fd) : sys_(sys), fd_(fd) {}
  // Tells the parent that the child is moving (resets the idle bound).
  void report_progress();

 private:
  SystemCalls& sys_;
  int fd_;
};

// How a child ended.
struct ChildOutcome {
  enum class End {
    kReturned,   // the function returned; `text` is its result
    kRaised,     // the function threw a std::exception; `text` is its what(), and for an
                 // rt::Error `detail` is its own
    kExited,     // the child ended itself without a result; `code` is the exit status
    kSignaled,   // a signal ended the child; `code` is the signal number
    kCpuBound,   // stopped on reaching its CPU-time bound; `code` is that bound in milliseconds
    kIdleBound,  // stopped after bounds.idle without progress; `code` is bounds.idle in ms
    kNoPipe,     // no child was started: the pipe could not be made; `code` is the errno
    kNoFork,     // no child was started: the fork failed; `code` is the errno
  };
  End end = End::kExited;
  int code = 0;
  std::string text;
  std::string detail;

  // For kRaised: the child's error as an rt::Error with its message and detail.
  rt::Error error() const { return rt::Error(text, detail); }
};

// The function a child runs. It may report progress through the channel; its result (or the
// what() of the exception it throws) goes back to the parent as bytes.
using ChildFunction = std::function<std::string(ChildChannel&)>;

// Runs `body` in a child process (a fork of this one) and waits until it ends or reaches a bound,
// in which case it is killed. Returns only after the child is gone.
//
// The child dies with its parent (even when the parent is killed or ends itself from a signal
// handler while waiting here), and while it runs it is the child the interrupt handlers kill. It
// ignores the terminal's SIGINT, SIGQUIT and SIGHUP, which are its parent's to handle; SIGTERM and
// SIGPIPE take their default action. Its standard output and error go to /dev/null. It shares this
// process's memory only through a SharedArena made before the call. Call it from the thread that
// will outlive the child (the main thread): the child is killed when the thread that started it
// ends. Standard C streams are flushed first.
// The child writes its frames to the parent through `sys`. `on_reads`, when set, is told how much
// the child has read as it goes.
ChildOutcome run_in_child(SystemCalls& sys, const ChildBounds& bounds, const ChildFunction& body,
                          const ChildReads& on_reads = {});

}  // namespace tapsift::platform
