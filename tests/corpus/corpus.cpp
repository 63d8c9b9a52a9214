/*
 * Builds valid HDF4 files as seeds, then derives damaged copies of them in memory by cutting,
 * flipping bits, planting limit values and overwriting ranges. Seeds are written to a scratch
 * directory through the library and read back as bytes. From there the damage functions work on
 * those bytes alone, using parse_layout to find the descriptors and elements worth hitting.
 * Pseudo-random positions come from hashing the seed's name and mixing the result, so the same
 * seed name and bytes give the same samples on each run. Sample names record the kind of damage
 * and its position, and assume that seed names end in a four-character extension.
 */
#include "corpus/corpus.hpp"

#include <mfhdf.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tools/tapfile_writer.hpp"

namespace tapsift::corpus {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an exception, so callers see zero bytes.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t mix(std::uint64_t x) {  // splitmix64
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Folds each byte in by xor and multiply, wrapping modulo 2^64. Unlike std::hash the result
// doesn't depend on the standard library, but renaming a seed moves its random cuts, flips and
// noise.
std::uint64_t name_hash(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Reads n bytes, most significant first, with no bounds check: the caller must ensure at + n is
// within b. Bytes 00 25 give 37. The unsigned char cast stops bytes of 0x80 and above from
// sign-extending into the higher bits.
std::uint32_t get_be(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Fills from the last byte backwards, so v = 0x7FFF with n = 2 stores 7F then FF. Bytes past the
// end are dropped, yet v still shifts, which keeps the remaining ones in their right places.
void put_be(std::string& b, std::size_t at, int n, std::uint32_t v) {
  for (int i = n - 1; i >= 0; --i) {
    if (at + i < b.size()) b[at + i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

std::string hex(std::uint64_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

// For calls that return a status. SDstart and SDcreate return identifiers instead, so their
// results are compared with FAIL where they are called.
void check(intn status, const char* what) {
  if (status == FAIL) throw std::runtime_error(std::string("corpus writer: ") + what + " failed");
}

// Data sets the tools writer does not make: compressed, chunked, never written.
void write_special_file(const std::string& path) {
  int32 sd = SDstart(path.c_str(), DFACC_CREATE);
  if (sd == FAIL) throw std::runtime_error("corpus writer: SDstart failed on " + path);
  auto create = [&](const char* name, int32 type, std::vector<int32> dims) {
    int32 id = SDcreate(sd, name, type, static_cast<int32>(dims.size()), dims.data());
    if (id == FAIL) throw std::runtime_error(std::string("corpus writer: SDcreate ") + name);
    return id;
  };
  // Writes the whole data set in one go, from index zero with no stride, and then ends access. The
  // id is dead afterwards, so compression, chunking, attributes and dimension scales must be set
  // before this is called.
  auto write = [&](int32 id, std::vector<int32> dims, const void* data) {
    std::vector<int32> start(dims.size(), 0);
    check(SDwritedata(id, start.data(), nullptr, dims.data(), const_cast<void*>(data)),
          "SDwritedata");
    check(SDendaccess(id), "SDendaccess");
  };
  {
    const char text[] = "packed";
    // Six characters are declared, so the literal's terminating NUL is not stored.
    int32 id = create("File_Name", DFNT_CHAR8, {6});
    write(id, {6}, text);
  }
  {
    std::vector<int32> taps = {101, 102, 103, 104};
    int32 id = create("Tap_Position_List", DFNT_INT32, {4});
    write(id, {4}, taps.data());
  }
  {
    float64 multiplier = 0.001;
    int32 id = create("Ts_Multiplier", DFNT_FLOAT64, {1});
    write(id, {1}, &multiplier);
  }
  std::vector<int16> ts(4 * 53);
  // A repeating ramp from -100 to 99: i = 5 gives 85 and i = 6 gives -78. The subtraction is
  // unsigned and wraps for small remainders; the cast to int16 brings back the negative value. The
  // Huffman and chunked sets below reuse the first 30 and 64 values, so the buffer must not shrink
  // below that.
  for (std::size_t i = 0; i < ts.size(); ++i) ts[i] = static_cast<int16>((i * 37) % 200 - 100);
  {
    int32 id = create("Time_Series", DFNT_INT16, {4, 53});
    comp_info c{};
    c.deflate.level = 6;
    check(SDsetcompress(id, COMP_CODE_DEFLATE, &c), "SDsetcompress deflate");
    check(SDsetattr(id, "Units", DFNT_CHAR8, 2, "Pa"), "SDsetattr");
    // Dimension scales: one with values, one declared without (it has no data element).
    float64 times[53];
    for (int i = 0; i < 53; ++i) times[i] = i * 0.0025;
    int32 samples = SDgetdimid(id, 1);
    check(SDsetdimname(samples, "time"), "SDsetdimname");
    check(SDsetdimscale(samples, 53, DFNT_FLOAT64, times), "SDsetdimscale");
    int32 taps = SDgetdimid(id, 0);
    check(SDsetdimname(taps, "taps"), "SDsetdimname");
    // Without values the library makes the dimension's data set, then reports FAIL for the
    // values it could not write: the status says nothing about the file.
    (void)SDsetdimscale(taps, 4, DFNT_INT32, nullptr);
    write(id, {4, 53}, ts.data());
  }
  {
    int32 id = create("Rle", DFNT_UINT8, {8, 16});
    comp_info c{};
    check(SDsetcompress(id, COMP_CODE_RLE, &c), "SDsetcompress rle");
    std::vector<uint8> v(128, 7);
    write(id, {8, 16}, v.data());
  }
  {
    int32 id = create("Huffman", DFNT_INT16, {3, 10});
    comp_info c{};
    // The skip size is the element width in bytes, 2 for int16.
    c.skphuff.skp_size = 2;
    check(SDsetcompress(id, COMP_CODE_SKPHUFF, &c), "SDsetcompress skphuff");
    write(id, {3, 10}, ts.data());
  }
  {
    int32 id = create("Chunked", DFNT_INT16, {8, 8});
    HDF_CHUNK_DEF def{};
    // Chunks of 4 by 4 split the 8 by 8 set into four, each compressed on its own.
    def.comp.chunk_lengths[0] = 4;
    def.comp.chunk_lengths[1] = 4;
    def.comp.comp_type = COMP_CODE_DEFLATE;
    def.comp.cinfo.deflate.level = 1;
    check(SDsetchunk(id, def, HDF_CHUNK | HDF_COMP), "SDsetchunk");
    write(id, {8, 8}, ts.data());
  }
  {
    // Never written: reads as fill values.
    int32 id = create("Unwritten", DFNT_FLOAT32, {5, 7});
    // The library takes the fill value through an untyped pointer, so this variable's type must
    // match the data set's DFNT_FLOAT32.
    float fill = -1.5f;
    check(SDsetfillvalue(id, &fill), "SDsetfillvalue");
    check(SDendaccess(id), "SDendaccess");
  }
  // Closing is what completes the file on disk; seed_files reads it back only after this returns.
  check(SDend(sd), "SDend");
}

// One seed variant: its name becomes the file name, and adjust edits the common starting spec. As
// adjust is a plain function pointer, the lambdas in the table cannot capture anything.
struct SeedSpec {
  const char* name;
  void (*adjust)(tools::TapFileSpec&);
};

tools::DataSet extra(const char* name, tools::NumberType type, std::vector<std::int32_t> dims,
                     std::string text = "") {
  tools::DataSet ds;
  ds.name = name;
  ds.type = type;
  ds.dims = std::move(dims);
  ds.text = std::move(text);
  return ds;
}

tools::Attribute text_attr(const char* name, std::string text) {
  tools::Attribute a;
  a.name = name;
  a.text = std::move(text);
  return a;
}

const SeedSpec kSeeds[] = {
    {"default", [](tools::TapFileSpec&) {}},
    {"images",
     [](tools::TapFileSpec& s) {
       s.images = {1, 2, 3};
       s.image_height = 6;
       s.image_width = 8;
     }},
    {"grey",
     [](tools::TapFileSpec& s) {
       s.images = {2};
       s.grey = true;
       s.image_height = 4;
       s.image_width = 5;
       s.ts_type = tools::NumberType::kFloat64;
       s.ts_first = true;
     }},
    {"ranks",
     [](tools::TapFileSpec& s) {
       s.extras.push_back(extra("R1", tools::NumberType::kFloat32, {5}));
       s.extras.push_back(extra("R2", tools::NumberType::kInt8, {2, 3}));
       s.extras.push_back(extra("R3", tools::NumberType::kUInt16, {2, 2, 2}));
       s.extras.push_back(extra("R4", tools::NumberType::kChar8, {1, 2, 2, 3}));
       s.extras.push_back(extra("Note", tools::NumberType::kChar8, {7}, "hello"));
     }},
    {"attrs",
     [](tools::TapFileSpec& s) {
       for (int i = 0; i < 6; ++i) {
         tools::Attribute a;
         a.name = "Gain" + std::to_string(i);
         // Types alternate: Gain0 is int16 with 0, 2, 3 and Gain1 is float64 with 1, 2, 3.
         a.type = i % 2 ? tools::NumberType::kFloat64 : tools::NumberType::kInt16;
         a.values = {1.0 * i, 2, 3};
         s.added_attributes.push_back({"Time_Series", a});
       }
       s.added_attributes.push_back({"File_Name", text_attr("Note", std::string(64, 'x'))});
       s.file_attributes.push_back(text_attr("Site", "tunnel 2"));
     }},
    {"empty",
     [](tools::TapFileSpec& s) {
       s.extras.push_back(extra("Empty", tools::NumberType::kInt16, {0, 5}));
       // The explicit length of 5 keeps the embedded NUL and the c after it; without it the string
       // would stop at "a/b".
       s.file_name = std::string("a/b\0c", 5);
     }},
};

}  // namespace

// Each table entry starts from a fresh spec of 4 taps by 37 samples, so adjustments don't leak
// between seeds. Results follow the table's order, with packed.hdf last, and the files stay in
// scratch_dir.
std::vector<Sample> seed_files(const std::string& scratch_dir) {
  std::vector<Sample> out;
  for (const SeedSpec& seed : kSeeds) {
    tools::TapFileSpec spec;
    spec.taps = 4;
    spec.samples = 37;
    seed.adjust(spec);
    const std::string path = (fs::path(scratch_dir) / (std::string(seed.name) + ".hdf")).string();
    tools::write_tap_file(spec, path);
    out.push_back({std::string(seed.name) + ".hdf", slurp(path)});
  }
  const std::string path = (fs::path(scratch_dir) / "packed.hdf").string();
  write_special_file(path);
  out.push_back({"packed.hdf", slurp(path)});
  return out;
}

// Walks the chain of descriptor blocks, which starts right after the 4-byte magic number. A block
// has a 2-byte count, a 4-byte offset of the next block, then 12-byte descriptors, so the first
// block at 4 has its entries at 10, 22, 34 and so on. Wrong magic gives an empty layout. Element
// offsets and lengths are copied as found, without checking them against the file size.
Layout parse_layout(const std::string& b) {
  Layout layout;
  std::set<std::size_t> seen;
  std::size_t at = 4;
  if (b.size() < 4 || get_be(b, 0, 4) != 0x0e031301u) return layout;
  // A next offset of 0 ends the chain. The seen set ends it too when a block points back to one
  // already visited, which would otherwise loop forever.
  while (at != 0 && at + 6 <= b.size() && seen.insert(at).second) {
    DescriptorBlock block{at, static_cast<std::uint16_t>(get_be(b, at, 2))};
    layout.blocks.push_back(block);
    const std::size_t next = get_be(b, at + 2, 4);
    for (std::size_t i = 0; i < block.count; ++i) {
      const std::size_t e = at + 6 + 12 * i;
      if (e + 12 > b.size()) break;
      Descriptor d;
      d.tag = static_cast<std::uint16_t>(get_be(b, e, 2));
      d.ref = static_cast<std::uint16_t>(get_be(b, e + 2, 2));
      d.offset = get_be(b, e + 4, 4);
      d.length = get_be(b, e + 8, 4);
      d.at = e;
      // HDF's null tag marks an unused slot. Skipping those means an index into descriptors is not
      // a slot number; use d.at to find the entry's bytes.
      if (d.tag != 1) layout.descriptors.push_back(d);
    }
    at = next;
  }
  return layout;
}

// Returns proper prefixes of the seed, shortest first. The set removes duplicate cuts, and those
// at or past the end are skipped. The seed must not be empty, because its size is used as a
// divisor.
std::vector<Sample> truncated(const Sample& seed) {
  const std::string& b = seed.bytes;
  // The small values straddle the file's opening structures: 1 and 3 split the magic number, 4
  // ends just after it, 5 and 9 split the first block's header, 10 leaves that header with no
  // entries, and 16 stops inside the first descriptor.
  std::set<std::size_t> cuts = {0, 1, 3, 4, 5, 9, 10, 16, b.size() / 2, b.size() - 1};
  const Layout layout = parse_layout(b);
  // Inside the descriptor list, and in the middle and at the last byte of some elements.
  for (std::size_t i = 0; i < layout.descriptors.size(); i += 9) {
    const Descriptor& d = layout.descriptors[i];
    cuts.insert(d.at + 6);
    // Steps of 9 alternate odd and even i. For a 100-byte element, i = 0 keeps 99 bytes of it and
    // i = 9 keeps 50. Elements of one or two bytes are left out.
    if (d.length > 2) cuts.insert(d.offset + (i % 2 ? d.length / 2 : d.length - 1));
  }
  for (int i = 0; i < 4; ++i) cuts.insert(mix(name_hash(seed.name) + i) % b.size());
  std::vector<Sample> out;
  const std::string stem = seed.name.substr(0, seed.name.size() - 4);
  for (std::size_t cut : cuts) {
    if (cut >= b.size()) continue;
    out.push_back({stem + "-cut-" + std::to_string(cut) + ".hdf", b.substr(0, cut)});
  }
  return out;
}

// Each sample differs from the seed in exactly one bit. The three passes draw from one running
// sequence, so adding or removing a draw in one pass changes the choices in those after it. The
// seed must not be empty.
std::vector<Sample> bit_flips(const Sample& seed) {
  const std::string& b = seed.bytes;
  const Layout layout = parse_layout(b);
  const std::string stem = seed.name.substr(0, seed.name.size() - 4);
  std::vector<Sample> out;
  auto flip = [&](std::size_t at, int bit) {
    Sample s{stem + "-flip-" + std::to_string(at) + "." + std::to_string(bit) + ".hdf", b};
    s.bytes[at] = static_cast<char>(s.bytes[at] ^ (1 << bit));
    out.push_back(std::move(s));
  };
  std::uint64_t r = name_hash(seed.name);
  // Across the whole file.
  for (int i = 0; i < 8; ++i) {
    r = mix(r);
    // The position comes from the whole number and the bit from its upper half, so a single draw
    // serves both.
    flip(r % b.size(), static_cast<int>((r >> 32) % 8));
  }
  // In the descriptors: tag, reference, offset and length fields, high and low bits.
  for (std::size_t i = 0; i < layout.descriptors.size(); i += 6) {
    const Descriptor& d = layout.descriptors[i];
    r = mix(r);
    // Byte offsets within a 12-byte descriptor: 0 and 1 are the tag, 2 the high byte of the
    // reference, 4, 5 and 7 belong to the offset, 8 and 11 are the ends of the length. The modulus
    // below must equal the number of entries here.
    static constexpr int kFields[] = {0, 1, 2, 4, 5, 7, 8, 11};
    flip(d.at + kFields[r % 8], static_cast<int>((r >> 32) % 8));
  }
  // In the first bytes of elements (headers of vdata, vgroups, dimension records).
  for (std::size_t i = 1; i < layout.descriptors.size(); i += 8) {
    const Descriptor& d = layout.descriptors[i];
    // An empty element would make the modulus below zero, and an offset past the end has no byte
    // to flip.
    if (d.length == 0 || d.offset >= b.size()) continue;
    r = mix(r);
    flip(d.offset + (r % std::min<std::uint32_t>(d.length, 16)), static_cast<int>((r >> 32) % 8));
  }
  return out;
}

// Plants boundary numbers in fields that a reader uses as counts, sizes or positions, one field
// per sample. No random numbers are involved: the choice depends only on the order of blocks and
// descriptors.
std::vector<Sample> limit_values(const Sample& seed) {
  const std::string& b = seed.bytes;
  const Layout layout = parse_layout(b);
  const std::string stem = seed.name.substr(0, seed.name.size() - 4);
  const std::uint32_t beyond = static_cast<std::uint32_t>(b.size() + 1);
  std::vector<Sample> out;
  auto poke = [&](const std::string& what, std::size_t at, int n, std::uint32_t v) {
    // A field that would run past the end yields no sample, so put_be never writes just part of a
    // value here.
    if (at + n > b.size()) return;
    Sample s{stem + "-" + what + "-" + std::to_string(at) + "=" + hex(v) + ".hdf", b};
    put_be(s.bytes, at, n, v);
    out.push_back(std::move(s));
  };
  for (const DescriptorBlock& block : layout.blocks) {
    for (std::uint32_t v : {0u, 0x7FFFu}) poke("ndds", block.at, 2, v);
    // A block whose next offset is its own position forms a cycle; the other value points just
    // past the end of the file.
    for (std::uint32_t v : {static_cast<std::uint32_t>(block.at), beyond}) {
      poke("next", block.at + 2, 4, v);
    }
  }
  const std::uint32_t kWide[] = {0u, beyond, 0x7FFFFFFFu, 0xFFFFFFFFu};
  for (std::size_t i = 0; i < layout.descriptors.size(); i += 5) {
    const Descriptor& d = layout.descriptors[i];
    // With steps of 5, i = 0 sets a length to 0, i = 5 an offset to beyond, i = 10 a length to
    // 0x7FFFFFFF and i = 15 an offset to 0xFFFFFFFF; then the pattern repeats.
    if (i % 2) {
      poke("offset", d.at + 4, 4, kWide[(i / 5) % 4]);
    } else {
      poke("length", d.at + 8, 4, kWide[(i / 5) % 4]);
    }
  }
  // Counts, ranks, dimensions and name lengths at the start of every other structural element,
  // one limit value each, taking turns.
  std::size_t turn = 0;
  std::size_t k = 0;
  for (const Descriptor& d : layout.descriptors) {
    const bool structural = d.tag == 701 || d.tag == 1962 || d.tag == 1965 || (d.tag & 0x4000);
    // The short circuit matters: k advances only for structural elements that start inside the
    // file, so half of those are taken, not half of all descriptors. The turn counter then counts
    // the ones taken and is shared by all the kinds below.
    if (!structural || d.offset >= b.size() || (k++ % 2) != 0) continue;
    const std::size_t t = turn++;
    if (d.tag == 701) {  // rank, then int32 dimensions
      static constexpr std::uint32_t kRank[] = {0u, 33u, 0xFFFFu};
      static constexpr std::uint32_t kDim[] = {0u, 0x7FFFFFFFu, 0x80000000u, 0x00100000u};
      // Parity picks the field and t / 2 steps through its table: t = 0 sets the dimension to 0, t
      // = 1 the rank to 0, t = 2 the dimension to 0x7FFFFFFF, t = 3 the rank to 33.
      if (t % 2) {
        poke("rank", d.offset, 2, kRank[t / 2 % 3]);
      } else {
        poke("dim", d.offset + 2, 4, kDim[t / 2 % 4]);
      }
    } else if (d.tag == 1962) {  // interlace, nvertices, record size, nfields, ...
      // The fields sit at bytes 0, 2, 6 and 8 of the header; only nvertices is four bytes wide,
      // the others two.
      switch (t % 5) {
        case 0:
          poke("nvert", d.offset + 2, 4, t % 2 ? 0x7FFFFFFFu : 0xFFFFFFFFu);
          break;
        case 1:
          poke("nfields", d.offset + 8, 2, t % 3 ? 0xFFFFu : 0x7FFFu);
          break;
        case 2:
          poke("vhsize", d.offset + 6, 2, 0xFFFFu);
          break;
        case 3:
          poke("nfields", d.offset + 8, 2, 0);
          break;
        default:
          if (d.length > 20) poke("namelen", d.offset + d.length - 20, 2, 0xFFFFu);
      }
    } else if (d.tag == 1965) {  // nelt, tags, refs, name length, name, ...
      if (t % 2) {
        poke("nelt", d.offset, 2, t % 3 ? 0xFFFFu : 0x7FFFu);
      } else if (d.length > 8) {
        // The name length follows the count and two arrays of 2-byte entries, one of tags and one
        // of refs. With 3 members it is at 2 + 4 * 3 = 14 bytes into the element.
        poke("vgnamelen", d.offset + 2 + 4 * get_be(b, d.offset, 2), 2, 0xFFFFu);
      }
    } else {  // special element header: int16 kind, then sizes
      poke("special", d.offset + (t % 2 ? 0 : 4), t % 2 ? 2 : 4, t % 2 ? 0xFFFFu : 0x7FFFFFFFu);
    }
  }
  return out;
}

// Replaces ranges of bytes with zeros or noise, each on a fresh copy of the seed, keeping the
// file's size unchanged. The seed must not be empty.
std::vector<Sample> overwritten(const Sample& seed) {
  const std::string& b = seed.bytes;
  const Layout layout = parse_layout(b);
  const std::string stem = seed.name.substr(0, seed.name.size() - 4);
  std::vector<Sample> out;
  // The xor starts a different sequence from the one bit_flips draws from the same name.
  std::uint64_t r = mix(name_hash(seed.name) ^ 0x5A5A);
  auto lay = [&](const char* what, std::size_t at, std::size_t n, bool zero) {
    if (at >= b.size()) return;
    n = std::min(n, b.size() - at);
    Sample s{stem + "-" + what + "-" + std::to_string(at) + "+" + std::to_string(n) + ".hdf", b};
    for (std::size_t i = 0; i < n; ++i) {
      // The sequence advances for zero fills as well, so changing the length of any range alters
      // the noise and the final position that come later.
      r = mix(r);
      s.bytes[at + i] = zero ? '\0' : static_cast<char>(r & 0xFF);
    }
    out.push_back(std::move(s));
  };
  if (!layout.blocks.empty()) {
    // Starting 6 bytes in spares the block's count and next offset, so the chain can still be
    // followed while its first eight entries, or four for the noise, are destroyed.
    lay("zero", layout.blocks[0].at + 6, 12 * 8, true);
    lay("noise", layout.blocks[0].at + 6, 12 * 4, false);
  }
  for (std::size_t i = 2; i < layout.descriptors.size(); i += 10) {
    const Descriptor& d = layout.descriptors[i];
    const bool zero = (i / 10) % 2 == 1;
    lay(zero ? "zero" : "noise", d.offset, std::min<std::uint32_t>(d.length, 64), zero);
  }
  r = mix(r);
  lay("zero", r % b.size(), 512, true);
  return out;
}

// Changes a dimension wherever it appears as a 4-byte big-endian number, except inside elements
// with tag 701, so the two records of the shape disagree. The match is by value at each byte
// position, so sample data that happens to equal from is changed too; pick a distinctive number.
// Changing 37 to 1000 adds "-dimension-37=3e8" to the name. Without a match the bytes come back
// unchanged.
Sample with_dimension(const Sample& seed, std::uint32_t from, std::uint32_t to) {
  const Layout layout = parse_layout(seed.bytes);
  Sample out{seed.name.substr(0, seed.name.size() - 4) + "-dimension-" + std::to_string(from) +
                 "=" + hex(to) + ".hdf",
             seed.bytes};
  for (std::size_t at = 0; at + 4 <= seed.bytes.size(); ++at) {
    // Matching reads the seed, not the copy, so bytes already replaced cannot create or hide later
    // matches.
    if (get_be(seed.bytes, at, 4) != from) continue;
    const bool in_sdd =
        std::any_of(layout.descriptors.begin(), layout.descriptors.end(), [&](const Descriptor& d) {
          // Widening before the addition keeps offset plus length from wrapping at 32 bits.
          return d.tag == 701 && at >= d.offset && at < std::size_t{d.offset} + d.length;
        });
    if (!in_sdd) put_be(out.bytes, at, 4, to);
  }
  return out;
}

// Declares the shape and closes without writing any values, so a reader meets rows by cols
// elements that have no stored data behind them.
void write_unwritten_file(const std::string& path, std::int32_t rows, std::int32_t cols) {
  int32 sd = SDstart(path.c_str(), DFACC_CREATE);
  if (sd == FAIL) throw std::runtime_error("corpus writer: SDstart failed on " + path);
  int32 dims[2] = {rows, cols};
  int32 id = SDcreate(sd, "Time_Series", DFNT_INT16, 2, dims);
  if (id == FAIL) throw std::runtime_error("corpus writer: SDcreate Time_Series");
  check(SDendaccess(id), "SDendaccess");
  check(SDend(sd), "SDend");
}

// Output order is fixed: for each seed the four families in the order listed, then the committed
// files sorted by path.
std::vector<Sample> damaged_corpus(const std::vector<Sample>& seeds,
                                   const std::string& committed_dir) {
  std::vector<Sample> out;
  for (const Sample& seed : seeds) {
    // The functions decay to pointers of one common type, so a new family must have the same
    // signature to join this list.
    for (auto family : {truncated, bit_flips, limit_values, overwritten}) {
      std::vector<Sample> part = family(seed);
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  std::error_code ec;
  // With the error code, a missing directory counts as no committed files instead of throwing.
  if (fs::is_directory(committed_dir, ec)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(committed_dir)) {
      if (e.path().extension() == ".hdf") files.push_back(e.path());
    }
    // Directory iteration order is unspecified; sorting gives the same sequence on each machine.
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) out.push_back({"committed-" + p.filename().string(), slurp(p)});
  }
  return out;
}

}  // namespace tapsift::corpus
