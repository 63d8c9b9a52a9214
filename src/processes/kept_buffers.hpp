#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tapsift::platform {

// Memory lent from what the process keeps from one piece of work to the next (the next read of
// a FILE, the next FILE of a call): memory given back is lent again rather than freed, so that
// later work fills pages that are already there instead of zeroing and touching fresh ones. At
// most a few buffers of a few MB are kept. The memory of each is kept from the children the
// process starts (keep_from_children), which never use it; in a child, every lease is fresh
// memory and nothing is kept. What is lent holds whatever its last user left. Threads may lease
// at once.

// A buffer of at least `bytes` bytes; raises the run-time's out-of-memory error when they cannot
// be had.
class KeptBytes {
 public:
  explicit KeptBytes(std::size_t bytes);
  ~KeptBytes();
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  std::byte* data() const { return data_.get(); }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t capacity_ = 0;
};

// A text (empty, or what its last user left, with its capacity), to be filled and resized at
// will: its memory is given back whatever it became.
class KeptText {
 public:
  KeptText();
  ~KeptText();
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;
  std::string& get() { return text_; }

 private:
  std::string text_;
  const char* advised_ = nullptr;  // the memory kept from children for it, when any
  std::size_t advised_bytes_ = 0;
};

// `bytes` as a block that its holders share, read only, and that may outlive the piece of work
// that made it (kept for the next FILE of a call): while it lives its memory is kept from the
// children the process starts. A block made in a child is plain memory.
std::shared_ptr<const std::vector<char>> shared_kept_block(std::vector<char>&& bytes);

// Whether this process is a child of one that keeps memory from its children: a child must keep
// nothing for later work (it ends when its work ends) and never reads what its parent kept.
bool in_kept_child();

// Frees the memory kept idle for later work, for work of another kind whose own memory would
// otherwise come on top of it; the next lease makes memory afresh.
void let_go_of_kept();

}  // namespace tapsift::platform
