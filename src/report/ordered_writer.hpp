#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/threads.hpp"

namespace tapsift {

// A text made in pieces on several threads and written in piece order.
//
// Pieces 0 .. pieces-1 belong to groups of `pieces_per_group` consecutive pieces (the last group
// may be shorter). A group is prepared in `prepare_parts` parts, `prepare(g, part)` for each,
// possibly at once on several threads; they run before any piece of group g is made and only
// after every piece of group g - 2 has been made: at most two groups are live at a time, so a
// caller can hold them in two buffers, group g in buffer g % 2.
//
// `make(p, out)` replaces `out` with the text of piece p (`out` holds an earlier piece's text or
// nothing, so that its memory is reused); several pieces are made at once, one per thread, the
// calling thread among them. Each thread writes the piece it made when its turn comes:
// `write(text)` gets the pieces one at a time in piece order, so the bytes written are those of
// making and writing the pieces one by one, and the text stays in the cache of the thread that
// made it. `written(n)`, when set, runs right after the n-th write, also one at a time. At most
// `threads` pieces are made and not yet written.
//
// The first exception thrown by prepare, make or write is rethrown once every thread has been
// joined; no piece after a failed one is written, and threads waiting for their turn or for a
// group are woken and end.
//
// The threads besides the calling one are started through `starter`; one that cannot be started
// is done without: the work goes on with the threads that did start (the calling thread alone
// at the least), and the bytes written are the same.
struct OrderedPieces {
  std::size_t pieces = 0;
  std::size_t pieces_per_group = 1;
  std::size_t prepare_parts = 1;
  unsigned threads = 1;
  platform::ThreadStarter* starter = &platform::system_threads();
  std::function<void(std::size_t group, std::size_t part)> prepare;
  std::function<void(std::size_t piece, std::string& out)> make;
  std::function<void(std::string_view text)> write;
  std::function<void(std::size_t written)> written;
};

void write_in_order(const OrderedPieces& job);

// A job of `pieces` pieces in one group (nothing to prepare), started through `starter`: on
// `threads` threads when that is not 0, else on as many as platform::thread_count gives for the
// pieces, at most `max_threads` and as many as hold pieces of `piece_bytes` within
// `in_flight_bytes` (at least one). The caller sets make, write and written.
OrderedPieces single_group_job(std::size_t pieces, std::size_t piece_bytes,
                               std::size_t in_flight_bytes, unsigned max_threads, unsigned threads,
                               platform::ThreadStarter* starter);

// `total` units cut into pieces of `full` units (rounded down to a multiple of `align`, at least
// one; the last piece may be shorter), the first few smaller: about an eighth, a quarter and a half of `full`, each a multiple of `align` (at least
// one), so that the first piece is made and written soon after the start while the others are
// being made. Piece p holds the units [begin(p), begin(p + 1)).
class RampedPieces {
 public:
  RampedPieces(std::size_t total, std::size_t full, std::size_t align = 1) : total_(total) {
    align = std::max<std::size_t>(align, 1);
    full_ = std::max(full / align * align, align);
    for (std::size_t part : {8, 4, 2}) {
      const std::size_t size = std::max(align, full_ / part / align * align);
      if (size >= full_ || start_ + size >= total_) break;
      ramp_[ramp_count_++] = start_;
      start_ += size;
    }
  }
  std::size_t count() const {
    return total_ == 0 ? 0 : ramp_count_ + (total_ - start_ + full_ - 1) / full_;
  }
  std::size_t begin(std::size_t p) const {
    const std::size_t b = p < ramp_count_ ? ramp_[p] : start_ + (p - ramp_count_) * full_;
    return std::min(b, total_);
  }
  std::size_t size(std::size_t p) const { return begin(p + 1) - begin(p); }

 private:
  std::size_t total_;
  std::size_t full_ = 1;
  std::size_t ramp_[3] = {};
  std::size_t ramp_count_ = 0;
  std::size_t start_ = 0;  // the first unit of the first full piece
};

}  // namespace tapsift
