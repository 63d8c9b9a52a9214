#pragma once

#include <string>

#include "platform/child_process.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// A content record sent from a child to its parent without copying its elements: the child's
// values lie in a SharedArena, and the index names, for each field in order, its class, its
// dimensions and the offset of its elements in the arena.

// The index of `pd`, made in the child that filled `arena`. A value whose elements lie outside
// the arena is first copied in (through Array::allocate, which must draw from the arena).
std::string encode_shared_record(const rt::Record& pd, const platform::SharedArena& arena);

// The record of `index`, in the parent. Its values alias the arena's memory, which stays mapped
// while any of them lives. Raises "Internal error: the loader's result is malformed." when the
// index does not describe values that lie in the arena.
rt::Record decode_shared_record(const std::string& index, const platform::SharedArena& arena);

}  // namespace tapsift
