#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/system_calls.hpp"

namespace tapsift::testing {

// The real system calls, with one fault made to happen on purpose: from the n-th call of a kind
// (counted from 1, over all threads) on, or at that call alone, the call gives `result` instead
// of doing its work: -errno, or for reads and writes a byte count (0 for a read at the end, fewer
// bytes than asked for a short read or write, made for real). A status call that fails gives a
// status that does not exist, with the errno of `result`; a failed directory read gives nullopt.
//
// Names may be redirected (redirect()): a name that begins with a prefix is opened, examined and
// read under another, so that /proc and /sys files can be stood in for by files of a test's own.
class FaultySystemCalls final : public platform::SystemCalls {
 public:
  enum class Kind {
    kRead,       // pread, read
    kWrite,      // write
    kOpen,       // openat (and open)
    kClose,      // close
    kStat,       // stat, fstat, lstatat
    kRename,     // rename
    kLink,       // linkat
    kUnlink,     // unlinkat
    kLock,       // flock
    kDirectory,  // read_directory
    kDuplicate,  // duplicate
    kAccess,     // may_write
    kCount
  };

  FaultySystemCalls(Kind kind, int at_call, std::int64_t result, bool once = false)
      : kind_(kind), at_call_(at_call), result_(result), once_(once) {}
  // No fault: the real calls, counted, with the redirections made.
  FaultySystemCalls() : FaultySystemCalls(Kind::kCount, 0, 0) {}

  std::int64_t pread(int fd, void* buffer, std::size_t bytes, std::uint64_t offset) override {
    return transfer(Kind::kRead, bytes,
                    [&](std::size_t part) { return real().pread(fd, buffer, part, offset); });
  }
  std::int64_t read(int fd, void* buffer, std::size_t bytes) override {
    return transfer(Kind::kRead, bytes,
                    [&](std::size_t part) { return real().read(fd, buffer, part); });
  }
  std::int64_t write(int fd, const void* data, std::size_t bytes) override {
    return transfer(Kind::kWrite, bytes,
                    [&](std::size_t part) { return real().write(fd, data, part); });
  }
  platform::FileStatus fstat(int fd) override {
    if (hits(Kind::kStat)) return failed_status();
    return real().fstat(fd);
  }
  platform::FileStatus stat(const std::string& name) override {
    if (hits(Kind::kStat)) return failed_status();
    return real().stat(redirected(name));
  }
  platform::FileStatus lstatat(int dir_fd, const std::string& name) override {
    if (hits(Kind::kStat)) return failed_status();
    return real().lstatat(dir_fd, redirected(name));
  }
  int openat(int dir_fd, const std::string& name, int flags, unsigned mode) override {
    if (hits(Kind::kOpen)) return static_cast<int>(result_);
    return real().openat(dir_fd, redirected(name), flags, mode);
  }
  int close(int fd) override {
    // A failed close still closes, as close(2) does.
    const int closed = real().close(fd);
    return hits(Kind::kClose) ? static_cast<int>(result_) : closed;
  }
  int duplicate(int fd) override {
    if (hits(Kind::kDuplicate)) return static_cast<int>(result_);
    return real().duplicate(fd);
  }
  int may_write(const std::string& name) override {
    if (hits(Kind::kAccess)) return static_cast<int>(result_);
    return real().may_write(redirected(name));
  }
  int rename(const std::string& from, const std::string& to) override {
    if (hits(Kind::kRename)) return static_cast<int>(result_);
    return real().rename(redirected(from), redirected(to));
  }
  int linkat(int fd, const std::string& name) override {
    if (hits(Kind::kLink)) return static_cast<int>(result_);
    return real().linkat(fd, redirected(name));
  }
  int unlinkat(int dir_fd, const std::string& name) override {
    if (hits(Kind::kUnlink)) return static_cast<int>(result_);
    return real().unlinkat(dir_fd, redirected(name));
  }
  int flock(int fd, int operation) override {
    if (hits(Kind::kLock)) return static_cast<int>(result_);
    return real().flock(fd, operation);
  }
  std::optional<std::vector<std::string>> read_directory(int dir_fd) override {
    if (hits(Kind::kDirectory)) return std::nullopt;
    return real().read_directory(dir_fd);
  }

  // Makes the first call of the faulty kind a short transfer of `bytes` bytes.
  void short_first(std::size_t bytes) { short_first_ = bytes; }
  // Names that begin with `prefix` are taken as `to` followed by the rest of the name.
  void redirect(std::string prefix, std::string to) {
    redirections_.emplace_back(std::move(prefix), std::move(to));
  }

  int calls(Kind kind) const { return counts_[static_cast<int>(kind)]; }
  int reads() const { return calls(Kind::kRead); }
  int writes() const { return calls(Kind::kWrite); }

 private:
  static platform::SystemCalls& real() { return platform::system_calls(); }

  // Counts a call of `kind`; whether it is to fail.
  bool hits(Kind kind) { return fails(kind, ++counts_[static_cast<int>(kind)]); }
  bool fails(Kind kind, int n) const {
    return kind == kind_ && (once_ ? n == at_call_ : n >= at_call_);
  }

  platform::FileStatus failed_status() const {
    platform::FileStatus status;
    status.error = static_cast<int>(-result_);
    return status;
  }

  std::string redirected(const std::string& name) const {
    for (const auto& [prefix, to] : redirections_) {
      if (name.starts_with(prefix)) return to + name.substr(prefix.size());
    }
    return name;
  }

  // A read or write: a negative result is an error; a count is a short transfer of that many
  // bytes, made for real so the bytes that are reported as moved really moved.
  template <class Call>
  std::int64_t transfer(Kind kind, std::size_t bytes, Call call) {
    const int n = ++counts_[static_cast<int>(kind)];
    if (kind == kind_ && n == 1 && short_first_ > 0) return call(std::min(bytes, short_first_));
    if (!fails(kind, n)) return call(bytes);
    if (result_ < 0) return result_;
    const std::size_t part = std::min<std::size_t>(static_cast<std::size_t>(result_), bytes);
    if (part == 0) return 0;
    return call(part);
  }

  Kind kind_;
  int at_call_;
  std::int64_t result_;
  bool once_;
  std::size_t short_first_ = 0;
  std::vector<std::pair<std::string, std::string>> redirections_;
  std::array<std::atomic<int>, static_cast<int>(Kind::kCount) + 1> counts_{};
};

}  // namespace tapsift::testing
