#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "processes/threads.hpp"

namespace tapsift {

// A text made in pieces on several threads and written in piece order.
//
// Pieces 0 .. pieces-1 belong to groups of `pieces_per_group` consecutive pieces (the last group
// may be shorter). A group is prepared in `prepare_parts` parts, `prepare(g, part)` for each,
// possibly at once on several threads; they run before any piece of group g is made and only
// after every piece of group g - 2 has been made: at most two groups are live at a time, so a
// caller can hold them in two buffers, group g in buffer g % 2.
//
// `make(p, out)` replaces `out` with the text of piece p (`out` holds an earlier piece's text,
// of this job or of an earlier one, or nothing, so that its memory is reused); several pieces are made at once, one per thread, the
// calling thread among them. Each thread writes the piece it made when its turn comes:
// `write(text)` gets the pieces one at a time in piece order, so the bytes written are those of
// making and writing the pieces one by one, and the text stays in the cache of the thread that
// made it. `written(n)`, when set, runs right after the n-th write, also one at a time. At most
// `threads` pieces are made and not yet written.
//
// The first exception thrown by prepare or write is rethrown once every thread has been joined;
// no piece after a failed one is written, and threads waiting for their turn or for a group are
// woken and end. A piece whose make throws is not written, nor any after it, while the pieces
// before it are still made and written; then the exception of the lowest piece whose make threw
// is rethrown, so that a run gives the same answer whichever thread met its failure first.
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
// one), the first few and the last few smaller: about an eighth, a quarter and a half of `full`
// growing at the start, the same shrinking at the end, each a multiple of `align`. So the first
// piece is made and written soon after the start while the others are being made, and the last
// thread to finish has little left to make while the others have none. Piece p holds the units
// [begin(p), begin(p + 1)).
class RampedPieces {
 public:
  RampedPieces(std::size_t total, std::size_t full, std::size_t align = 1) : total_(total) {
    align = std::max<std::size_t>(align, 1);
    full_ = std::max(full / align * align, align);
    std::size_t sizes[3] = {};
    std::size_t ramp_units = 0;
    for (std::size_t part : {8, 4, 2}) {
      const std::size_t size = std::max(align, full_ / part / align * align);
      // Ramps at both ends, and still a full piece between them.
      if (size >= full_ || 2 * (ramp_units + size) + full_ > total_) break;
      sizes[ramp_] = size;
      ++ramp_;
      ramp_units += size;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < ramp_; ++i) {
      up_[i] = at;
      at += sizes[i];
    }
    middle_ = at;
    middle_end_ = total_ - ramp_units;
    at = middle_end_;
    for (std::size_t i = 0; i < ramp_; ++i) {
      down_[i] = at;
      at += sizes[ramp_ - 1 - i];
    }
    middle_pieces_ = (middle_end_ - middle_ + full_ - 1) / full_;
  }
  std::size_t count() const { return total_ == 0 ? 0 : 2 * ramp_ + middle_pieces_; }
  std::size_t begin(std::size_t p) const {
    if (p < ramp_) return up_[p];
    p -= ramp_;
    if (p < middle_pieces_) return std::min(middle_ + p * full_, middle_end_);
    p -= middle_pieces_;
    return p < ramp_ ? down_[p] : total_;
  }
  std::size_t size(std::size_t p) const { return begin(p + 1) - begin(p); }

 private:
  std::size_t total_;
  std::size_t full_ = 1;
  std::size_t ramp_ = 0;  // pieces in each ramp
  std::size_t up_[3] = {};
  std::size_t down_[3] = {};
  std::size_t middle_ = 0, middle_end_ = 0;  // the units of the full pieces
  std::size_t middle_pieces_ = 0;
};

}  // namespace tapsift
