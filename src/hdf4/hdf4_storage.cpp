#include "hdf4/hdf4_storage.hpp"

// SDgetdatainfo (mfdatainfo.h, included by mfhdf.h) is declared only on request.
#define DATAINFO_MASTER
#include <mfhdf.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <utility>

namespace tapsift::platform {
namespace {

// The shortest description of special storage an HDF file can hold: a compressed element coded
// without parameters (run-length) takes 14 bytes; linked blocks take 16, an external element 14
// and its file's name, chunks more.
constexpr int32 kShortestSpecialDescription = 14;

// Elements the SD interface reads: data sets' data, vdata (attributes, dimensions, chunk tables)
// and chunks.
constexpr uint16 kReadBySd[] = {DFTAG_SD, DFTAG_VS, DFTAG_CHUNK};

// Whether `tag` marks special storage: bit 14 set, bit 15 (tags of users' own) clear.
bool is_special(uint16 tag) { return (tag & 0x8000) == 0 && (tag & 0x4000) != 0; }

std::string reason_of_last_failure() {
  std::string reason;
  for (int32 level = 1; level <= 32; ++level) {
    const int16 code = HEvalue(level);
    if (code == DFE_NONE) break;
    reason = HEstring(static_cast<hdf_err_code_t>(code));
  }
  return reason.empty() ? "the HDF library reported a failure" : reason;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// Chunks of a data set at most whose map is gathered: one query each.
constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << 24;

// The chunk map of the chunked data set `sds_id` (information `info`, chunk definition `chunk`
// and flags `flags`) into `map`; gives what is wrong, or an empty text.
std::string gather_chunk_map(int32 sds_id, const HdfDataSetInfo& info, const HDF_CHUNK_DEF& chunk,
                             int32 flags, const std::string& data_set, ChunkMap& map) {
  map = ChunkMap{};
  map.compressed = flags != HDF_CHUNK;
  std::uint64_t count = 1;
  for (std::size_t d = 0; d < info.dims.size(); ++d) {
    const int32 length = chunk.chunk_lengths[d];
    if (length <= 0) {
      return "the chunks of " + data_set + " are " + std::to_string(length) +
             " elements long along dimension " + std::to_string(d);
    }
    const auto extent = static_cast<std::uint64_t>(std::max<std::int32_t>(info.dims[d], 0));
    map.chunk.push_back(static_cast<std::uint64_t>(length));
    map.grid.push_back((extent + map.chunk.back() - 1) / map.chunk.back());
    count = saturating_product(count, map.grid.back());
  }
  if (count > kMaxChunks) {
    return data_set + " is stored in " + std::to_string(count) + " chunks, more than the " +
           std::to_string(kMaxChunks) + " this program reads";
  }
  map.entries.resize(count);
  std::vector<int32> coord(info.dims.size(), 0);
  for (std::uint64_t index = 0; index < count; ++index) {
    HEPclear();
    const int32 blocks = SDgetdatainfo(sds_id, coord.data(), 0, 0, nullptr, nullptr);
    if (blocks == FAIL) {
      return "the library cannot say where chunk " + map.position(index) + " of " + data_set +
             " lies (" + reason_of_last_failure() + ")";
    }
    if (blocks > 1) {
      return "chunk " + map.position(index) + " of " + data_set + " lies in " +
             std::to_string(blocks) + " blocks of the file, not one";
    }
    if (blocks == 1) {
      int32 offset = 0, length = 0;
      HEPclear();
      if (SDgetdatainfo(sds_id, coord.data(), 0, 1, &offset, &length) != 1 || offset < 0 ||
          length < 0) {
        return "the library cannot say where chunk " + map.position(index) + " of " + data_set +
               " lies";
      }
      map.entries[index] = {true, static_cast<std::uint64_t>(offset),
                            static_cast<std::uint64_t>(length)};
    }
    // The next position, the last dimension fastest.
    for (std::size_t d = coord.size(); d-- > 0;) {
      if (static_cast<std::uint64_t>(++coord[d]) < map.grid[d]) break;
      coord[d] = 0;
    }
  }
  HEPclear();
  return "";
}

}  // namespace

std::string ChunkMap::position(std::uint64_t index) const {
  std::vector<std::uint64_t> at(grid.size(), 0);
  for (std::size_t d = grid.size(); d-- > 0;) {
    if (grid[d] == 0) continue;
    at[d] = index % grid[d];
    index /= grid[d];
  }
  std::string text = "(";
  for (std::size_t d = 0; d < at.size(); ++d) {
    text += (d == 0 ? "" : ", ") + std::to_string(at[d]);
  }
  return text + ")";
}

std::string damaged_chunks(const ChunkMap& map, const std::string& data_set,
                           std::uint64_t element_size, std::uint64_t file_bytes) {
  std::uint64_t chunk_bytes = element_size;
  for (std::uint64_t n : map.chunk) chunk_bytes = saturating_product(chunk_bytes, n);
  std::vector<std::uint64_t> present;
  for (std::uint64_t i = 0; i < map.entries.size(); ++i) {
    const ChunkMap::Entry& e = map.entries[i];
    const std::string chunk = "chunk " + map.position(i) + " of " + data_set;
    if (!e.present) continue;  // fill values
    if (map.compressed && e.length == 0) return chunk + " is compressed into no bytes";
    if (!map.compressed && e.length != chunk_bytes) {
      return chunk + " stores " + std::to_string(e.length) + " bytes where its size and type " +
             "require " + std::to_string(chunk_bytes);
    }
    if (e.offset > file_bytes || e.length > file_bytes - e.offset) {
      return chunk + " lies beyond the end of the file (bytes " + std::to_string(e.offset) +
             " to " + std::to_string(e.offset + e.length) + " of " + std::to_string(file_bytes) +
             ")";
    }
    present.push_back(i);
  }
  std::sort(present.begin(), present.end(), [&](std::uint64_t a, std::uint64_t b) {
    return map.entries[a].offset < map.entries[b].offset ||
           (map.entries[a].offset == map.entries[b].offset && a < b);
  });
  for (std::size_t k = 1; k < present.size(); ++k) {
    const ChunkMap::Entry& before = map.entries[present[k - 1]];
    if (before.offset + before.length > map.entries[present[k]].offset) {
      const std::uint64_t a = std::min(present[k - 1], present[k]);
      const std::uint64_t b = std::max(present[k - 1], present[k]);
      return "chunk " + map.position(b) + " of " + data_set + " lies where chunk " +
             map.position(a) + " lies";
    }
  }
  return "";
}

std::string damaged_file_message(const std::string& file, const std::string& what) {
  return "Could not read " + file + ": " + what + "; the file is damaged or not an HDF4 file.";
}

std::string cut_short_storage(const std::string& file_name) {
  HEPclear();
  const int32 file = Hopen(file_name.c_str(), DFACC_READ, 0);
  if (file == FAIL) {
    HEPclear();
    return "";
  }
  std::string what;
  uint16 tag = 0, ref = 0;
  int32 offset = 0, length = 0;
  // Each step goes on from the element named by the last (tag, ref): in a damaged file that
  // lists one twice, the steps come back to an element already seen and would cycle for ever;
  // every element they can reach has been seen by then.
  std::set<std::pair<uint16, uint16>> seen;
  while (what.empty() && Hfind(file, DFTAG_WILDCARD, DFREF_WILDCARD, &tag, &ref, &offset, &length,
                               DF_FORWARD) == SUCCEED) {
    if (!seen.emplace(tag, ref).second) break;
    if (!is_special(tag) || length >= kShortestSpecialDescription) continue;
    const uint16 base = static_cast<uint16>(tag & ~0x4000);
    for (uint16 read : kReadBySd) {
      if (base != read) continue;
      what = "the description of how element " + std::to_string(base) + "/" + std::to_string(ref) +
             " is stored is cut short (" + std::to_string(length) + " of at least " +
             std::to_string(kShortestSpecialDescription) + " bytes)";
    }
  }
  HEPclear();
  Hclose(file);
  HEPclear();
  return what;
}

Emptiness data_set_emptiness(std::int32_t sds_id) {
  Emptiness e;
  intn empty = 0;
  HEPclear();
  if (SDcheckempty(sds_id, &empty) == FAIL) {
    e.failure = reason_of_last_failure();
  } else {
    e.empty = empty != 0;
  }
  HEPclear();
  return e;
}

std::string damaged_storage(std::int32_t sds_id, const HdfDataSetInfo& info,
                            const Emptiness& emptiness, std::uint64_t file_bytes,
                            ChunkMap* chunks) {
  const std::string data_set = "data set " + info.name;
  auto fails_because = [&](const char* query, const std::string& reason) {
    return "the library cannot describe the storage of " + data_set + " (its " + query +
           " query fails: " + reason + ")";
  };
  auto fails = [&](const char* query) { return fails_because(query, reason_of_last_failure()); };
  if (!emptiness.failure.empty()) return fails_because("emptiness", emptiness.failure);
  const bool empty = emptiness.empty;
  HDF_CHUNK_DEF chunk{};
  int32 chunk_flags = HDF_NONE;
  HEPclear();
  if (SDgetchunkinfo(sds_id, &chunk, &chunk_flags) == FAIL) return fails("chunk");
  const bool chunked = (chunk_flags & HDF_CHUNK) != 0;
  // Where the data lies is asked only of a data set without chunks: for one with chunks the
  // library wants a chunk's coordinates, and writes to the console without them.
  int32 blocks = 0;
  if (!chunked) {
    HEPclear();
    blocks = SDgetdatainfo(sds_id, nullptr, 0, 0, nullptr, nullptr);
    if (blocks == FAIL) return fails("data location");
  }
  if (empty) {
    if (blocks != 0) {
      return data_set + " was never written by the library's account, yet its data lies in " +
             std::to_string(blocks) + " block(s) of the file";
    }
    return "";
  }
  // Every chunk of the map, before any is read. (The stored size of a chunked data set, asked
  // after its chunks, loses a little memory in the library.)
  if (chunked) {
    ChunkMap own;
    ChunkMap& map = chunks != nullptr ? *chunks : own;
    std::string what = gather_chunk_map(sds_id, info, chunk, chunk_flags, data_set, map);
    if (what.empty()) {
      what = damaged_chunks(
          map, data_set,
          static_cast<std::uint64_t>(std::max<int32>(DFKNTsize(info.number_type), 1)), file_bytes);
    }
    return what;
  }
  int32 stored = 0, uncompressed = 0;
  HEPclear();
  if (SDgetdatasize(sds_id, &stored, &uncompressed) == FAIL) return fails("stored size");
  // Asked only without chunks: on a chunked data set SDgetcomptype loses a little memory in the
  // library, and its chunk definition holds the compression.
  comp_coder_t method = COMP_CODE_NONE;
  HEPclear();
  if (SDgetcomptype(sds_id, &method) == FAIL) return fails("compression");
  // Records of an unlimited dimension lie in linked blocks, an external data set in its own
  // file (where the library reports no block of this file): what they hold is counted elsewhere.
  HEPclear();
  const bool elsewhere =
      SDisrecord(sds_id) || SDgetexternalinfo(sds_id, 0, nullptr, nullptr, nullptr) > 0;
  HEPclear();
  if (elsewhere) return "";
  if (blocks == 0) return data_set + " holds data by the library's account, yet none is stored";
  const int32 element_size = DFKNTsize(info.number_type);
  if (element_size <= 0) return "";
  std::uint64_t declared = static_cast<std::uint64_t>(element_size);
  for (std::int32_t d : info.dims) {
    declared = saturating_product(declared, static_cast<std::uint64_t>(d < 0 ? 0 : d));
  }
  const auto disagrees = [&](const char* what, int32 bytes) {
    return data_set + " " + what + " " + std::to_string(bytes) + " bytes where its dimensions " +
           "and type declare " + std::to_string(declared);
  };
  // Stored as it is, in one block: that block holds every element, no more. A coordinate
  // variable may share its block with others: the single-data-set interface stores all the
  // dimension scales of a data set in one element, after a flag byte per dimension, and each
  // scale is read from its own place inside it. Such a block holds at least the scale; a read
  // that would pass its end fails in the library, so it is never completed from elsewhere.
  // Compressed: the data decodes to every element at least (a data set partly written holds its
  // fill values for the rest), or the library would give bytes of its own memory for the rest.
  if (method == COMP_CODE_NONE && blocks == 1) {
    HEPclear();
    const bool shares_its_block = SDiscoordvar(sds_id) != 0;
    HEPclear();
    const bool fits =
        stored >= 0 && (shares_its_block ? static_cast<std::uint64_t>(stored) >= declared
                                         : static_cast<std::uint64_t>(stored) == declared);
    if (!fits) return disagrees("stores", stored);
  }
  if (method != COMP_CODE_NONE &&
      (uncompressed < 0 || static_cast<std::uint64_t>(uncompressed) < declared)) {
    return disagrees("decodes to", uncompressed);
  }
  return "";
}

}  // namespace tapsift::platform
