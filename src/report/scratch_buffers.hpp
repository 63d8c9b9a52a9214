#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tapsift {

// Buffers of elements of T lent to the threads of one export, each kept for the next lease once
// given back, so that a thread's samples are not allocated anew for every piece. Lives as long
// as the export; a lease must end before it.
template <class T>
class ScratchBuffers {
 public:
  class Lease {
   public:
    Lease(ScratchBuffers& owner, std::unique_ptr<std::vector<T>> buffer)
        : owner_(owner), buffer_(std::move(buffer)) {}
    ~Lease() { owner_.give_back(std::move(buffer_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T* data() { return buffer_->data(); }

   private:
    ScratchBuffers& owner_;
    std::unique_ptr<std::vector<T>> buffer_;
  };

  // A buffer of at least `count` elements (their values left from an earlier lease).
  Lease lease(std::size_t count) {
    std::unique_ptr<std::vector<T>> buffer;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (buffer == nullptr) buffer = std::make_unique<std::vector<T>>();
    if (buffer->size() < count) buffer->resize(count);
    return Lease(*this, std::move(buffer));
  }

 private:
  void give_back(std::unique_ptr<std::vector<T>> buffer) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buffer));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<std::vector<T>>> free_;
};

}  // namespace tapsift
