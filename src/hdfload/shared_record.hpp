#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/direct_read.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// A content record sent from a child to its parent without copying its elements: the child's
// values lie in a SharedArena, and the index names, for each field in order, its class, its
// dimensions and the offset of its elements in the arena.

// After the fields, the index lists the reads left to the parent: for a field whose elements
// were never written, the read that gives them.

// Puts the elements of array values into `arena`, where the parent sees them; they are never
// freed one by one (the arena goes whole). Raises "Out of memory: ..." when the arena is full.
class ArenaAllocator final : public rt::ByteAllocator {
 public:
  explicit ArenaAllocator(platform::SharedArena& arena) : arena_(arena) {}
  std::shared_ptr<std::byte[]> allocate(std::size_t bytes) override;

 private:
  platform::SharedArena& arena_;
};

// A field of the record whose value is to be read by `read` (into memory of the parent's own).
struct DeferredField {
  std::string name;
  platform::DeferredRead read;  // its dst is not used
};

// The index of `pd`, made in the child that filled `arena`. A value whose elements lie outside
// the arena (made on the heap) is first copied into it. A
// `deferred` read whose dst is the elements of a field of `pd` goes in the index with that field;
// the others (of values the record no longer holds) are left out.
std::string encode_shared_record(const rt::Record& pd, platform::SharedArena& arena,
                                 std::span<const platform::DeferredRead> deferred = {});

// The record of `index`, in the parent. Its values alias the arena's memory, which stays mapped
// while any of them lives; the values of the fields in `deferred` (in record order) are yet to be
// read. Raises "Internal error: the loader's result is malformed." when the index does not
// describe values that lie in the arena, or a deferred read that does not give its field's class
// and dimensions from inside its data set.
rt::Record decode_shared_record(const std::string& index, const platform::SharedArena& arena,
                                std::vector<DeferredField>& deferred);

}  // namespace tapsift
