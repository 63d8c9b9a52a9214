#include "report/ordered_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tapsift {

namespace {

void write_one_by_one(const OrderedPieces& job) {
  std::string text;
  for (std::size_t p = 0; p < job.pieces; ++p) {
    if (p % job.pieces_per_group == 0) job.prepare(p / job.pieces_per_group);
    job.make(p, text);
    job.write(text);
    if (job.written) job.written(p + 1);
  }
}

// The shared state of one threaded run: which groups are prepared, which pieces are made and
// held in the ring, how many are written, and the first failure. Every field is guarded by mu_.
class Pipeline {
 public:
  explicit Pipeline(const OrderedPieces& job)
      : job_(job),
        groups_((job.pieces + job.pieces_per_group - 1) / job.pieces_per_group),
        slots_(job.threads + 2),
        ring_(slots_),
        made_(groups_, 0) {}

  void run() {
    std::vector<std::thread> pool;
    try {
      for (unsigned t = 0; t < job_.threads; ++t) pool.emplace_back([this] { work(); });
      write_pieces();
    } catch (...) {
      fail();
    }
    stop();
    for (auto& thread : pool) thread.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Slot {
    std::string text;
    std::size_t piece = SIZE_MAX;  // the piece whose text this slot holds
  };

  std::size_t group_size(std::size_t g) const {
    return std::min(job_.pieces, (g + 1) * job_.pieces_per_group) - g * job_.pieces_per_group;
  }

  // Pieces are claimed in order. The lowest piece not yet made can always go on: the groups
  // before it are prepared or being prepared, the pieces before it are made, so the writer frees
  // its slot.
  void work() {
    std::string text;
    try {
      for (;;) {
        const std::size_t p = next_.fetch_add(1);
        if (p >= job_.pieces) return;
        const std::size_t g = p / job_.pieces_per_group;
        if (p % job_.pieces_per_group == 0 && !prepare(g)) return;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stopped_ || (prepared_ > g && p < written_ + slots_); });
          if (stopped_) return;
        }
        job_.make(p, text);
        std::lock_guard lock(mu_);
        ring_[p % slots_].text.swap(text);
        ring_[p % slots_].piece = p;
        ++made_[g];
        cv_.notify_all();
      }
    } catch (...) {
      fail();
    }
  }

  // Prepares group g once the groups before it are prepared and group g - 2 is wholly made;
  // false when the run stopped first.
  bool prepare(std::size_t g) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        return stopped_ || (prepared_ == g && (g < 2 || made_[g - 2] == group_size(g - 2)));
      });
      if (stopped_) return false;
    }
    job_.prepare(g);
    std::lock_guard lock(mu_);
    prepared_ = g + 1;
    cv_.notify_all();
    return true;
  }

  void write_pieces() {
    std::string text;
    for (std::size_t p = 0; p < job_.pieces; ++p) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || ring_[p % slots_].piece == p; });
        if (stopped_) return;
        text.swap(ring_[p % slots_].text);
      }
      job_.write(text);
      {
        std::lock_guard lock(mu_);
        ++written_;
        ring_[p % slots_].text.swap(text);  // the buffer goes back for a later piece
      }
      cv_.notify_all();
      if (job_.written) job_.written(p + 1);
    }
  }

  void fail() {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::current_exception();
    stopped_ = true;
    cv_.notify_all();
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  const OrderedPieces& job_;
  const std::size_t groups_;
  const std::size_t slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> ring_;
  std::vector<std::size_t> made_;  // pieces made, per group
  std::size_t prepared_ = 0;       // groups prepared, in order
  std::size_t written_ = 0;        // pieces written, in order
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

void write_in_order(const OrderedPieces& job) {
  if (job.pieces == 0) return;
  if (job.threads <= 1 || job.pieces < 2) return write_one_by_one(job);
  Pipeline(job).run();
}

}  // namespace tapsift
