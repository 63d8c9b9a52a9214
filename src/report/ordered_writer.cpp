#include "report/ordered_writer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "processes/kept_buffers.hpp"

namespace tapsift {

namespace {

// How long the thread of the next piece in line spins for its turn before it sleeps.
constexpr std::chrono::microseconds kTurnSpin{1000};
// The thread of the next piece in line sleeps through the write before its turn until about
// this long before that write is due to end (by how long writes have taken), and spins from
// there.
constexpr std::chrono::microseconds kSpinBeforeEnd{200};

void write_one_by_one(const OrderedPieces& job) {
  // Kept from one job to the next (the next FILE of a call).
  platform::KeptText kept;
  std::string& text = kept.get();
  for (std::size_t p = 0; p < job.pieces; ++p) {
    if (p % job.pieces_per_group == 0) {
      for (std::size_t part = 0; part < job.prepare_parts; ++part) {
        job.prepare(p / job.pieces_per_group, part);
      }
    }
    job.make(p, text);
    job.write(text);
    if (job.written) job.written(p + 1);
  }
}

// The shared state of one threaded run: the parts of each group claimed and done, the pieces
// made per group, how many are written, and the first failure. Every field but the atomics is
// guarded by mu_.
class Pipeline {
 public:
  explicit Pipeline(const OrderedPieces& job)
      : job_(job),
        groups_((job.pieces + job.pieces_per_group - 1) / job.pieces_per_group),
        made_(groups_, 0),
        parts_claimed_(groups_, 0),
        parts_done_(groups_, 0),
        turn_cvs_(std::max(job.threads, 1u)),
        spin_(job.threads < platform::thread_count(std::size_t{job.threads} + 1)) {}

  void run() {
    std::vector<std::thread> pool;
    pool.reserve(job_.threads - 1);
    platform::ThreadStarter& starter = job_.starter ? *job_.starter : platform::system_threads();
    for (unsigned t = 1; t < job_.threads; ++t) {
      std::thread thread;
      if (starter.start(thread, [this] { work(); }) != 0) break;  // go on with fewer
      pool.push_back(std::move(thread));
    }
    work();
    for (auto& thread : pool) thread.join();
    if (failure_) std::rethrow_exception(failure_);
    if (piece_failure_) std::rethrow_exception(piece_failure_);
  }

 private:
  std::size_t group_size(std::size_t g) const {
    return std::min(job_.pieces, (g + 1) * job_.pieces_per_group) - g * job_.pieces_per_group;
  }
  bool buffer_free(std::size_t g) const { return g < 2 || made_[g - 2] == group_size(g - 2); }

  // Pieces are claimed in order. The lowest piece not yet written can always go on: the pieces
  // before it are written, so the buffers of its group and of every group before it are free;
  // every part of its group is done, running, or next for a waiting thread; then it is its turn.
  void work() {
    platform::KeptText kept;
    std::string& text = kept.get();
    try {
      for (;;) {
        prepare_ahead();
        const std::size_t p = next_.fetch_add(1);
        if (p >= job_.pieces || p >= failed_piece_.load(std::memory_order_relaxed)) return;
        if (!wait_for_group(p)) return;
        try {
          job_.make(p, text);
        } catch (...) {
          fail_piece(p);
          return;
        }
        {
          std::unique_lock lock(mu_);
          const std::size_t g = p / job_.pieces_per_group;
          if (++made_[g] == group_size(g)) workers_cv_.notify_all();  // buffer g % 2 is free
          if (!wait_for_turn(p, lock)) return;
          // The next piece's thread, if it waits, wakes to spin while this piece is written.
          writing_ = true;
          write_began_ = std::chrono::steady_clock::now();
          turn_cv(p + 1).notify_one();
        }
        job_.write(text);
        if (job_.written) job_.written(p + 1);
        std::lock_guard lock(mu_);
        const auto took = std::chrono::steady_clock::now() - write_began_;
        write_time_ = written_ == 0 ? took : (write_time_ * 3 + took) / 4;
        ++written_;
        writing_ = false;
        turn_.store(written_, std::memory_order_release);
        turn_cv(written_).notify_one();  // unless it is spinning
      }
    } catch (...) {
      fail();
    }
  }

  // Waits until it is piece p's turn to be written; false when the run stopped first. `lock`
  // holds mu_ before and after. While the piece before it is being written, the thread of the
  // next piece spins for its turn a little while without the lock before it sleeps, when the
  // process may run on more processors than the job has threads: waking a sleeping thread can
  // take a good part of a write, during which nothing is written. It sleeps through the write
  // until kSpinBeforeEnd before the write is due to end, so that the spin is spent near the end
  // (spinning through whole writes took a fifth of the processor time of a text export, for no
  // sooner end). With no processor to spare the spin would take one from the threads making the
  // pieces, so it sleeps at once, as it does while that piece is still being made.
  bool wait_for_turn(std::size_t p, std::unique_lock<std::mutex>& lock) {
    while (!stopped_ && written_ != p && p < failed_piece_) {
      if (spin_ && written_ + 1 == p && writing_) {
        const auto spin_from = write_began_ + write_time_ - kSpinBeforeEnd;
        if (std::chrono::steady_clock::now() < spin_from) {
          turn_cv(p).wait_until(lock, spin_from);  // or the write ends first
          continue;
        }
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kTurnSpin;
        for (unsigned i = 1; turn_.load(std::memory_order_acquire) != p; ++i) {
          if (stopping_.load(std::memory_order_relaxed)) break;
          if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
          // Each round gives the processor to any other thread that is ready to run on it, so
          // that on a busy machine the spin takes no time from other work.
          std::this_thread::yield();
        }
        lock.lock();
        if (stopped_ || written_ == p || p >= failed_piece_) break;
      }
      turn_cv(p).wait(lock);
    }
    return !stopped_ && p < failed_piece_;
  }

  // Prepares one part of the lowest group not wholly claimed, when its buffer is free; `lock`
  // holds mu_ before and after. False when there was no such part.
  bool prepare_one(std::unique_lock<std::mutex>& lock) {
    const std::size_t h = preparing_;
    if (h >= groups_ || !buffer_free(h)) return false;
    const std::size_t part = parts_claimed_[h]++;
    if (parts_claimed_[h] == job_.prepare_parts) ++preparing_;
    lock.unlock();
    job_.prepare(h, part);
    lock.lock();
    if (++parts_done_[h] == job_.prepare_parts) workers_cv_.notify_all();
    return true;
  }

  // Before each piece a thread prepares a part ahead where it can, so that groups are ready
  // before their pieces are claimed and the writing does not wait for them.
  void prepare_ahead() {
    std::unique_lock lock(mu_);
    if (!stopped_) prepare_one(lock);
  }

  // Waits until piece p's group is prepared and its slot is free, meanwhile preparing parts of
  // the lowest group not wholly claimed whose buffer is free (its own group or a later one, so
  // that the next group is ready when its pieces come); false when the run stopped first.
  bool wait_for_group(std::size_t p) {
    const std::size_t g = p / job_.pieces_per_group;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_ || p >= failed_piece_) return false;
      if (parts_done_[g] == job_.prepare_parts) return true;
      if (!prepare_one(lock)) workers_cv_.wait(lock);
    }
  }

  void fail() {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::current_exception();
    stopped_ = true;
    stopping_.store(true, std::memory_order_relaxed);
    workers_cv_.notify_all();
    for (std::condition_variable& cv : turn_cvs_) cv.notify_all();
  }

  // Piece p could not be made: the pieces before it are still made and written, none after it,
  // and the run fails with the failure of the lowest piece that could not be made.
  void fail_piece(std::size_t p) {
    std::lock_guard lock(mu_);
    if (p < failed_piece_) {
      piece_failure_ = std::current_exception();
      failed_piece_.store(p, std::memory_order_relaxed);
    }
    workers_cv_.notify_all();
    for (std::condition_variable& cv : turn_cvs_) cv.notify_all();
  }

  // The pieces claimed and not yet written follow each other and are at most one per thread, so
  // the thread waiting for piece p's turn is the only one waiting on turn_cv(p).
  std::condition_variable& turn_cv(std::size_t p) { return turn_cvs_[p % turn_cvs_.size()]; }

  const OrderedPieces& job_;
  const std::size_t groups_;
  std::mutex mu_;
  std::condition_variable workers_cv_;      // a slot freed, a group's buffer freed or prepared
  std::vector<std::size_t> made_;           // pieces made, per group
  std::vector<std::size_t> parts_claimed_;  // parts of each group begun
  std::vector<std::size_t> parts_done_;     // parts of each group finished
  std::size_t preparing_ = 0;               // the lowest group with parts not yet begun
  std::size_t written_ = 0;                 // pieces written, in order
  bool writing_ = false;                    // piece written_ is being written
  std::chrono::steady_clock::time_point write_began_;  // of that piece
  std::chrono::steady_clock::duration write_time_{};   // how long writes take, lately
  bool stopped_ = false;
  std::exception_ptr failure_;        // of a prepare or a write: the run stops at once
  std::exception_ptr piece_failure_;  // of the make of piece failed_piece_
  std::atomic<std::size_t> failed_piece_{SIZE_MAX};  // written only under mu_
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> turn_{0};               // written_, for the spinning thread
  std::atomic<bool> stopping_{false};              // stopped_, for the spinning thread
  std::vector<std::condition_variable> turn_cvs_;  // piece p's turn comes: turn_cv(p)
  const bool spin_;  // a processor is spare for the thread waiting its turn to spin on
};

}  // namespace

void write_in_order(const OrderedPieces& job) {
  if (job.pieces == 0) return;
  if (job.threads <= 1 || job.pieces < 2) return write_one_by_one(job);
  Pipeline(job).run();
}

OrderedPieces single_group_job(std::size_t pieces, std::size_t piece_bytes,
                               std::size_t in_flight_bytes, unsigned max_threads, unsigned threads,
                               platform::ThreadStarter* starter) {
  OrderedPieces job;
  job.pieces = pieces;
  job.pieces_per_group = pieces;
  job.prepare = [](std::size_t, std::size_t) {};
  const std::size_t by_memory =
      std::max<std::size_t>(in_flight_bytes / std::max<std::size_t>(piece_bytes, 1), 1);
  job.threads =
      threads != 0
          ? threads
          : platform::thread_count(
                pieces, static_cast<unsigned>(std::min<std::size_t>(by_memory, max_threads)));
  job.starter = starter;
  return job;
}

}  // namespace tapsift
