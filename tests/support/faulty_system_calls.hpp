#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "files/system_calls.hpp"

namespace tapsift::testing {

// The real system calls, with one fault made to happen on purpose: from the n-th call of a kind
// (reads or writes, counted from 1, over all threads) on, or at that call alone, the call gives
// `result` (-errno, or a byte count: 0 for a read at the end, fewer bytes than asked for a short
// read or write) instead of doing its work. Status calls are passed on unchanged.
class FaultySystemCalls final : public platform::SystemCalls {
 public:
  enum class Kind { kRead, kWrite };

  FaultySystemCalls(Kind kind, int at_call, std::int64_t result, bool once = false)
      : kind_(kind), at_call_(at_call), result_(result), once_(once) {}

  std::int64_t pread(int fd, void* buffer, std::size_t bytes, std::uint64_t offset) override {
    const int n = ++reads_;
    const auto call = [&](std::size_t part) {
      return platform::system_calls().pread(fd, buffer, part, offset);
    };
    if (kind_ == Kind::kRead && n == 1 && short_first_ > 0)
      return call(std::min(bytes, short_first_));
    if (kind_ == Kind::kRead && hits(n)) return fault(bytes, call);
    return platform::system_calls().pread(fd, buffer, bytes, offset);
  }
  std::int64_t write(int fd, const void* data, std::size_t bytes) override {
    const int n = ++writes_;
    const auto call = [&](std::size_t part) {
      return platform::system_calls().write(fd, data, part);
    };
    if (kind_ == Kind::kWrite && n == 1 && short_first_ > 0)
      return call(std::min(bytes, short_first_));
    if (kind_ == Kind::kWrite && hits(n)) return fault(bytes, call);
    return platform::system_calls().write(fd, data, bytes);
  }
  platform::FileStatus fstat(int fd) override { return platform::system_calls().fstat(fd); }
  platform::FileStatus stat(const std::string& name) override {
    return platform::system_calls().stat(name);
  }

  // Makes the first call of the faulty kind a short transfer of `bytes` bytes.
  void short_first(std::size_t bytes) { short_first_ = bytes; }

  int reads() const { return reads_; }
  int writes() const { return writes_; }

 private:
  bool hits(int n) const { return once_ ? n == at_call_ : n >= at_call_; }

  // A negative result is an error; a count is a short transfer of that many bytes, made for real
  // so the bytes that are reported as moved really moved.
  template <class Call>
  std::int64_t fault(std::size_t bytes, Call call) {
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
  std::atomic<int> reads_{0}, writes_{0};
};

}  // namespace tapsift::testing
