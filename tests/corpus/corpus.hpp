#pragma once

// The robustness corpus: valid test files written through the HDF4 SD API, and damaged copies
// of them made by rules over their bytes. Everything is a pure function of the seed files, so
// the same corpus comes out on every run.

#include <cstdint>
#include <string>
#include <vector>

namespace tapsift::corpus {

// One file of the corpus: a name unique in the corpus (safe as a file name, ends in ".hdf") and
// its bytes.
struct Sample {
  std::string name;
  std::string bytes;
};

// Valid files of every shape the readers meet: the default test file, images (colour, grey),
// extra data sets of ranks 1 to 4, many attributes, an empty unlimited data set, a data set
// never written (fill values), dimension scales, and deflate, RLE, skipping-Huffman and chunked
// data sets. They
// are written to `scratch_dir` (a directory that exists) and read back.
std::vector<Sample> seed_files(const std::string& scratch_dir);

// One entry of an HDF4 data descriptor block: where an element's bytes lie.
struct Descriptor {
  std::uint16_t tag = 0;
  std::uint16_t ref = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::size_t at = 0;  // position of the entry itself in the file
};
struct DescriptorBlock {
  std::size_t at = 0;  // position of the block header (int16 count, int32 next)
  std::uint16_t count = 0;
};
struct Layout {
  std::vector<DescriptorBlock> blocks;
  std::vector<Descriptor> descriptors;  // in file order, empty (tag 1) ones left out
};
// The descriptor list of an HDF4 file (magic 0e 03 13 01; blocks big-endian); stops at the
// first block that lies outside the file or was already seen.
Layout parse_layout(const std::string& bytes);

// The damaged copies of `seed`, in families. Names are "<seed name>-<family>-<detail>.hdf".
std::vector<Sample> truncated(const Sample& seed);
std::vector<Sample> bit_flips(const Sample& seed);
// Limit values (0, -1, the largest, beyond the file) in descriptor counts, links, offsets and
// lengths, and in the counts, ranks, dimensions and name lengths at the start of the dimension
// records (tag 701), vdata headers (1962) and vgroups (1965).
std::vector<Sample> limit_values(const Sample& seed);
// Runs of zero bytes and of random bytes laid over descriptors and elements.
std::vector<Sample> overwritten(const Sample& seed);

// `seed` with every big-endian int32 equal to `from` outside the dimension records (tag 701)
// set to `to`: how the SD interface learns a data set's dimension sizes.
Sample with_dimension(const Sample& seed, std::uint32_t from, std::uint32_t to);

// Writes a file whose data set "Time_Series" (int16, `rows` x `cols`) was created but never
// written, so that it reads as fill values.
void write_unwritten_file(const std::string& path, std::int32_t rows, std::int32_t cols);

// Everything above for every seed, and the committed files of `committed_dir` (when it exists):
// inputs that made the program or the library fail before.
std::vector<Sample> damaged_corpus(const std::vector<Sample>& seeds,
                                   const std::string& committed_dir);

}  // namespace tapsift::corpus
