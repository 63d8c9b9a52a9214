#include "processes/kept_buffers.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "processes/child_process.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {
namespace {

// What is kept idle while the next piece of work runs counts into its peak memory: as many texts
// as a binary export's threads (a job of more threads makes the rest afresh), buffers as the
// reads of the most threads.
constexpr std::size_t kKeptBuffers = 8;
constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;
constexpr std::size_t kKeptTexts = 4;
constexpr std::size_t kKeptTextBytes = std::size_t{32} << 20;
// A text smaller than this is kept without advice (its memory is as cheap to touch again).
constexpr std::size_t kAdvisedBytes = std::size_t{1} << 20;

struct Buffer {
  std::unique_ptr<std::byte[]> data;
  std::size_t capacity = 0;
};
struct Text {
  std::string text;
  const char* advised = nullptr;
  std::size_t advised_bytes = 0;
};

// What is kept, with its memory kept from children while here or lent; memory is shared with
// children again before it is freed. A child forgets it all without touching it (its pages are
// not the child's).
class Kept {
 public:
  Kept() {
    ::pthread_atfork(nullptr, nullptr, [] { in_child_.store(true); });
  }

  static bool in_child() { return in_child_.load(std::memory_order_relaxed); }

  Buffer take_buffer(std::size_t bytes) {
    if (!in_child()) {
      const std::lock_guard lock(mu_);
      // The smallest that holds `bytes`, so that large buffers stay for large leases.
      auto best = buffers_.end();
      for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
        if (it->capacity >= bytes && (best == buffers_.end() || it->capacity < best->capacity)) {
          best = it;
        }
      }
      if (best != buffers_.end()) {
        Buffer buffer = std::move(*best);
        buffers_.erase(best);
        buffer_bytes_ -= buffer.capacity;
        return buffer;
      }
    }
    const std::size_t capacity = std::max<std::size_t>(bytes, 1);
    Buffer buffer{std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[capacity]), capacity};
    if (buffer.data == nullptr) {
      rt::raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes.");
    }
    if (!in_child()) keep_from_children(buffer.data.get(), buffer.capacity, true);
    return buffer;
  }

  void give_back(Buffer&& buffer) {
    if (in_child()) return;
    {
      const std::lock_guard lock(mu_);
      if (buffers_.size() < kKeptBuffers && buffer.capacity <= kKeptBufferBytes - buffer_bytes_) {
        buffer_bytes_ += buffer.capacity;
        buffers_.push_back(std::move(buffer));
        return;
      }
    }
    keep_from_children(buffer.data.get(), buffer.capacity, false);
  }

  Text take_text() {
    if (in_child()) return {};
    const std::lock_guard lock(mu_);
    if (texts_.empty()) return {};
    Text text = std::move(texts_.back());
    texts_.pop_back();
    text_bytes_ -= text.text.capacity();
    return text;
  }

  // Memory the text let go of while lent (it grew) is shared with children again here: no child
  // starts while a text is lent.
  void give_back(Text&& kept) {
    if (in_child()) return;
    std::string& text = kept.text;
    if (kept.advised != nullptr &&
        (kept.advised != text.data() || kept.advised_bytes != text.capacity())) {
      keep_from_children(kept.advised, kept.advised_bytes, false);
      kept.advised = nullptr;
    }
    const std::lock_guard lock(mu_);
    if (texts_.size() == kKeptTexts || text.capacity() > kKeptTextBytes - text_bytes_) {
      if (kept.advised != nullptr) keep_from_children(text.data(), text.capacity(), false);
      return;
    }
    if (kept.advised == nullptr && text.capacity() >= kAdvisedBytes) {
      keep_from_children(text.data(), text.capacity(), true);
      kept.advised = text.data();
      kept.advised_bytes = text.capacity();
    }
    text_bytes_ += text.capacity();
    texts_.push_back(std::move(kept));
  }

  // Frees what is kept idle; what is lent stays lent.
  void let_go() {
    if (in_child()) return;
    std::vector<Buffer> buffers;
    std::vector<Text> texts;
    {
      const std::lock_guard lock(mu_);
      buffers.swap(buffers_);
      texts.swap(texts_);
      buffer_bytes_ = text_bytes_ = 0;
    }
    for (Buffer& buffer : buffers) keep_from_children(buffer.data.get(), buffer.capacity, false);
    for (Text& text : texts) {
      if (text.advised != nullptr) keep_from_children(text.advised, text.advised_bytes, false);
    }
  }

 private:
  static inline std::atomic<bool> in_child_{false};
  std::mutex mu_;
  std::vector<Buffer> buffers_;
  std::vector<Text> texts_;
  std::size_t buffer_bytes_ = 0, text_bytes_ = 0;  // their capacities
};

// Never destroyed: a child that ends through exit() must not free memory that is not its own.
Kept& kept() {
  static Kept& kept = *new Kept;
  return kept;
}

}  // namespace

std::shared_ptr<const std::vector<char>> shared_kept_block(std::vector<char>&& bytes) {
  const bool advised = !kept().in_child();  // kept() first: a child started later knows it is one
  auto* block = new std::vector<char>(std::move(bytes));
  if (advised) keep_from_children(block->data(), block->capacity(), true);
  return std::shared_ptr<const std::vector<char>>(block, [advised](const std::vector<char>* b) {
    // A child never frees its parent's kept memory: its pages are not the child's.
    if (Kept::in_child()) {
      if (!advised) delete b;
      return;
    }
    if (advised) keep_from_children(b->data(), b->capacity(), false);
    delete b;
  });
}

bool in_kept_child() { return kept().in_child(); }

void let_go_of_kept() { kept().let_go(); }

KeptBytes::KeptBytes(std::size_t bytes) {
  Buffer buffer = kept().take_buffer(bytes);
  data_ = std::move(buffer.data);
  capacity_ = buffer.capacity;
}

KeptBytes::~KeptBytes() { kept().give_back(Buffer{std::move(data_), capacity_}); }

KeptText::KeptText() {
  Text text = kept().take_text();
  text_ = std::move(text.text);
  advised_ = text.advised;
  advised_bytes_ = text.advised_bytes;
}

KeptText::~KeptText() { kept().give_back(Text{std::move(text_), advised_, advised_bytes_}); }

}  // namespace tapsift::platform
