#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/array.hpp"

namespace tapsift::rt {

// How a data set's elements are stored in its file, as the file declares it.
struct DataSetStorage {
  // The chunk sizes, one per dimension of the data set in the file (the first counts the rows);
  // empty when the elements are not chunked (one block, linked blocks or an external file).
  std::vector<std::uint64_t> chunk;
  // The file that holds the elements instead of this one (an external data set: one block at
  // external_offset there), as the file names it; empty for none.
  std::string external_file;
  std::uint64_t external_offset = 0;
  // The compression of the block or of every chunk: empty for none; else "deflate", "rle",
  // "nbit", "skipping_huffman", "szip", or "coder <n>" for a coder of number n the library does
  // not name.
  std::string compression;
  // The coder's parameters the file stores, in the library's order: "level" of deflate,
  // "skip_size" of skipping_huffman, "sign_extend", "fill_one", "start_bit", "bit_length" of
  // nbit, "options_mask", "pixels_per_block" of szip.
  std::vector<std::pair<std::string, std::int64_t>> parameters;
  // The records of an unlimited dimension, neither chunked nor external: the library keeps them
  // in linked blocks, a chain of blocks it adds to as records are appended, which need not lie
  // together in the file.
  bool linked_blocks = false;
};

// A named value: an attribute, with its name as the file gives it.
struct NamedValue {
  std::string name;
  Array value;
};

// One data set of a file, with its own attributes in the file's order (those that could be read).
struct FileDataSet {
  std::string name;
  Array value;
  std::vector<NamedValue> attributes;
  std::optional<DataSetStorage> storage;  // nullopt: the library could not tell
};

// What a file holds beside the content record: its own (global) attributes, and every data set a
// load keeps, in file order, all of one name among them (the record keeps the last of a name).
struct FileContents {
  std::vector<NamedValue> attributes;
  std::vector<FileDataSet> data_sets;
};

// For each data set of `contents`, whether it is the last of its name: the one whose value a
// content record of the same load holds under that name.
inline std::vector<bool> last_of_name(const FileContents& contents) {
  const std::vector<FileDataSet>& sets = contents.data_sets;
  std::unordered_map<std::string_view, std::size_t> last_index;
  for (std::size_t i = 0; i < sets.size(); ++i) last_index[sets[i].name] = i;
  std::vector<bool> last(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) last[i] = last_index[sets[i].name] == i;
  return last;
}

}  // namespace tapsift::rt
