#pragma once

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

}  // namespace tapsift
