#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "hdf4/direct_read.hpp"
#include "processes/child_process.hpp"
#include "runtime/file_contents.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// A content record sent from a child to its parent without copying its elements: the child's
// values lie in a SharedArena, and the index names, for each field in order, its class, its
// dimensions and the offset of its elements in the arena.

// After the fields, the index lists the values that come from their file (Array::from_source):
// for each, the planned read of its elements, which the parent makes from a file it opens itself.

// Puts the elements of array values into `arena`, where the parent sees them; they are never
// freed one by one (the arena goes whole). Raises "Out of memory: ..." when the arena is full.
class ArenaAllocator final : public rt::ByteAllocator {
 public:
  // `room`, when given, says for the message of a failed allocation what bounds the arena.
  explicit ArenaAllocator(platform::SharedArena& arena, std::string room = {})
      : arena_(arena), room_(std::move(room)) {}
  std::shared_ptr<std::byte[]> allocate(std::size_t bytes) override;

 private:
  platform::SharedArena& arena_;
  std::string room_;
};

// A value of the child that comes from a source, and the plan of the read of its elements: from
// the file loaded, or (`decoded`) from the file the load decoded it into.
struct PlannedSource {
  const rt::ElementSource* source = nullptr;
  platform::DirectPlan plan;
  bool decoded = false;
};

// A field of the record whose elements are to be read as `plan` says: from the file loaded, or
// (`decoded`) from the file the load decoded them into.
struct DirectField {
  std::string name;
  platform::DirectPlan plan;
  bool decoded = false;
};

// The index of `pd`, made in the child that filled `arena`. A value whose elements lie outside
// the arena (made on the heap) is first copied into it. A value
// that comes from a source goes in the index with the plan of the `planned` entry for its source;
// raises an Error when there is none.
std::string encode_shared_record(const rt::Record& pd, platform::SharedArena& arena,
                                 std::span<const PlannedSource> planned = {});

// The record of `index`, in the parent. Its values alias the arena's memory, which stays mapped
// while any of them lives; the fields listed in `direct` (in record order) hold an empty value
// until their caller gives them their source. Raises "Internal error: the loader's result is
// malformed." when the index does not describe values that lie in the arena, or a planned read
// that does not give its field's class and dimensions from inside its data set.
rt::Record decode_shared_record(const std::string& index, const platform::SharedArena& arena,
                                std::vector<DirectField>& direct);

// The index of `contents`, a load's contents beside its record, made in the child that filled
// `arena` (values as encode_shared_record puts them). The value of a data set that is the last of
// its name (rt::last_of_name) is not sent: the record holds it.
std::string encode_shared_contents(const rt::FileContents& contents, platform::SharedArena& arena,
                                   std::span<const PlannedSource> planned = {});

// The contents of `index` in the parent, the values of the last data set of each name taken from
// `pd`, the record of the same load, and each value whose elements come from the file given by
// `from_file`. Raises "Internal error: the loader's result is malformed." as
// decode_shared_record does, and when `pd` lacks a data set the index says it holds.
rt::FileContents decode_shared_contents(
    const std::string& index, const platform::SharedArena& arena, const rt::Record& pd,
    const std::function<rt::Array(const DirectField&)>& from_file);

// The child's whole answer: the index of `pd` and, when `contents` is set, of the contents.
std::string encode_shared_load(const rt::Record& pd, const rt::FileContents* contents,
                               platform::SharedArena& arena,
                               std::span<const PlannedSource> planned = {});
// The record of an answer of encode_shared_load, its values from the file given by `from_file`;
// `contents` (set exactly when the answer holds contents) receives the contents.
rt::Record decode_shared_load(const std::string& answer, const platform::SharedArena& arena,
                              const std::function<rt::Array(const DirectField&)>& from_file,
                              rt::FileContents* contents);

}  // namespace tapsift
