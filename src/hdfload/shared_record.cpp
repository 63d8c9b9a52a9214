/*
 * Turns a loaded record, and on request the listing of the file's contents, into a byte string
 * (the index) plus elements in a shared arena, and back again. Elements are named by their offset
 * from the arena's base, so the index holds no addresses; a value still to be read from its file
 * is described by a read plan, and a shape-only value by class and size alone. The decoders read
 * the numbers in exactly the order the encoders wrote them and raise an Error when a check fails.
 * A change to one side therefore needs the same change on the other.
 */
#include "hdfload/shared_record.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "hdfload/shape_only.hpp"
#include "runtime/error.hpp"

namespace tapsift {

namespace {

using rt::Array;

// The offset of a value that takes no bytes. This and the two marks below are the top three 64-bit
// numbers, far above the real offsets, which lie within the arena.
constexpr std::uint64_t kNoData = std::numeric_limits<std::uint64_t>::max();
// The offset of a shape-only value (shape_only.hpp): a class and two dimensions, no elements.
constexpr std::uint64_t kShapeOnly = kNoData - 1;
// The offset of a value whose elements come from its file.
constexpr std::uint64_t kFromFile = kNoData - 2;

// Writes the lowest byte first whatever the machine's own byte order: 258 becomes the bytes 2 and
// 1 followed by six zeros.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length comes first, so the text may hold any byte, a zero byte included, and needs no end
// mark.
void put_text(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}

// A cursor over an index. pos_ never passes the end of the string, which keeps the subtractions
// size - pos_ from wrapping. It holds a reference, so the string must outlive the reader.
class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  std::uint64_t u64() {
    if (in_.size() - pos_ < 8) bad();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      // The cast to unsigned char comes before the widening: a signed char with the bits 0xFF is
      // -1 and would otherwise fill the higher bytes with ones.
      v |= std::uint64_t{static_cast<unsigned char>(in_[pos_ + i])} << (8 * i);
    }
    pos_ += 8;
    return v;
  }
  std::string text() {
    std::uint64_t n = u64();
    // Compares the length with what is left; a test of pos_ + n against the size could wrap for a
    // huge n and pass.
    if (n > in_.size() - pos_) bad();
    std::string s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  bool done() const { return pos_ == in_.size(); }
  std::size_t left() const { return in_.size() - pos_; }
  [[noreturn]] static void bad() { rt::raise("Internal error: the loader's result is malformed."); }

 private:
  const std::string& in_;
  std::size_t pos_ = 0;
};

// Writes one planned read in the order get_plan takes it. The field's position goes first and is
// read by get_plan's caller, which pairs the plan with its field.
void put_plan(std::string& out, std::uint64_t field, const PlannedSource& planned) {
  put_u64(out, field);
  put_u64(out, planned.decoded ? 1 : 0);
  const platform::DirectPlan& d = planned.plan;
  const platform::DirectLayout& l = d.layout;
  put_u64(out, static_cast<std::uint64_t>(l.cls));
  for (std::uint64_t v : {l.rows, l.cols, l.unit_rows, l.unit_cols}) put_u64(out, v);
  put_u64(out, l.elements.file_size);
  put_u64(out, l.elements.array_size);
  put_u64(out, l.elements.swap_bytes ? 1 : 0);
  put_u64(out, l.unit_offsets.size());
  for (std::uint64_t offset : l.unit_offsets) put_u64(out, offset);
  put_u64(out, l.deflated ? 1 : 0);
  put_u64(out, l.chunked ? 1 : 0);
  put_u64(out, l.fill);
  put_u64(out, l.unit_lengths.size());
  for (std::uint64_t length : l.unit_lengths) put_u64(out, length);
  for (int k = 0; k < 2; ++k) {
    put_u64(out, d.start[k]);
    put_u64(out, d.edges[k]);
  }
}

// A planned read of the index, and whether it reads the load's decoded file (`decoded`); the
// field it belongs to is checked by the caller.
platform::DirectPlan get_plan(Reader& in, bool& decoded) {
  const std::uint64_t flag = in.u64();
  // The encoder writes flags as 0 or 1, so another number means the reader is out of step or the
  // index is damaged.
  if (flag > 1) Reader::bad();
  decoded = flag == 1;
  platform::DirectPlan d;
  platform::DirectLayout& l = d.layout;
  const std::uint64_t cls = in.u64();
  // kLogical serves as the highest class number here and in decode_shared_record; a class placed
  // after it in the enum would be refused in both.
  if (cls > static_cast<std::uint64_t>(rt::ClassId::kLogical)) Reader::bad();
  l.cls = static_cast<rt::ClassId>(cls);
  l.rows = in.u64();
  l.cols = in.u64();
  l.unit_rows = in.u64();
  l.unit_cols = in.u64();
  l.elements.file_size = in.u64();
  l.elements.array_size = in.u64();
  const std::uint64_t swap = in.u64();
  if (swap > 1) Reader::bad();
  l.elements.swap_bytes = swap == 1;
  const std::uint64_t units = in.u64();
  // Each offset takes 8 bytes of the index.
  if (units > in.left() / 8) Reader::bad();
  // The count is checked before this resize, so a damaged count cannot ask for more memory than
  // the index itself accounts for.
  l.unit_offsets.resize(units);
  for (std::uint64_t& offset : l.unit_offsets) offset = in.u64();
  const std::uint64_t deflated = in.u64();
  if (deflated > 1) Reader::bad();
  l.deflated = deflated == 1;
  const std::uint64_t chunked = in.u64();
  if (chunked > 1) Reader::bad();
  l.chunked = chunked == 1;
  l.fill = in.u64();
  const std::uint64_t lengths = in.u64();
  if (lengths > in.left() / 8) Reader::bad();
  l.unit_lengths.resize(lengths);
  for (std::uint64_t& length : l.unit_lengths) length = in.u64();
  for (int k = 0; k < 2; ++k) {
    d.start[k] = in.u64();
    d.edges[k] = in.u64();
  }
  // Consistent, and the block inside the data set (a layout of a file of any size).
  if (!platform::plan_fits(d, std::numeric_limits<std::uint64_t>::max())) Reader::bad();
  return d;
}

// The index entry of the shape-only field `name`.
void put_shape_only(std::string& fields, const std::string& name, const Array& value) {
  // The entry has the same layout as that of an ordinary field: name, class, number of dimensions,
  // dimensions, offset. The decoder can thus read up to the offset before it knows which kind of
  // value it has.
  put_text(fields, name);
  put_u64(fields, static_cast<std::uint64_t>(value.cls()));
  put_u64(fields, 2);
  put_u64(fields, value.dims()[0]);
  put_u64(fields, value.dims()[1]);
  put_u64(fields, kShapeOnly);
}

// The shape-only value of an index entry whose offset is kShapeOnly.
Array get_shape_only(rt::ClassId cls, const rt::Dims& dims) {
  // The general check lets 2 to 64 dimensions through, but a shape-only value has exactly two.
  if (dims.size() != 2) Reader::bad();
  return shape_only_value(cls, dims[0], dims[1]);
}

}  // namespace

// Takes the bytes from the arena and raises an Error when it has no room, adding the text of room_
// if there is one.
std::shared_ptr<std::byte[]> ArenaAllocator::allocate(std::size_t bytes) {
  std::byte* p = arena_.allocate(bytes);
  if (p == nullptr) {
    rt::raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes" +
              (room_.empty() ? "." : ": " + room_ + "."));
  }
  // The deleter does nothing because the memory belongs to the arena. The pointer does not keep
  // the arena alive either, so the arena must outlast the arrays made from it.
  return std::shared_ptr<std::byte[]>(p, [](std::byte*) {});
}

// The result is the arena's used size, the number of fields, the field entries, the number of
// planned reads and then the reads. Entries and reads grow side by side in two strings because all
// the reads stand behind the last entry.
std::string encode_shared_record(const rt::Record& pd, platform::SharedArena& arena,
                                 std::span<const PlannedSource> planned) {
  const std::vector<std::string> names = pd.field_names();
  std::string fields;
  std::string reads;
  std::uint64_t nreads = 0;
  for (std::uint64_t f = 0; f < names.size(); ++f) {
    const std::string& name = names[f];
    Array value = pd.get(name);
    // This test must come before the next one: a shape-only value has a source too, but no plan,
    // and would end in the error below.
    if (is_shape_only(value)) {
      put_shape_only(fields, name, value);
      continue;
    }
    if (value.source() != nullptr) {
      // A plan is found by the identity of the source object, so planned must point to the very
      // sources the record's values hold.
      const auto entry = std::find_if(planned.begin(), planned.end(), [&](const PlannedSource& p) {
        return p.source == value.source();
      });
      if (entry == planned.end()) {
        rt::raise("Internal error: a value read from its file without the plan of its read.");
      }
      put_plan(reads, f, *entry);
      ++nreads;
      put_text(fields, name);
      put_u64(fields, static_cast<std::uint64_t>(value.cls()));
      put_u64(fields, value.dims().size());
      for (std::size_t d : value.dims()) put_u64(fields, d);
      put_u64(fields, kFromFile);
      continue;
    }
    const std::size_t bytes = value.numel() * rt::element_size(value.cls());
    // Elements that already lie in the arena are only referred to; others are copied into it
    // first.
    if (bytes != 0 && !arena.holds(value.data(), bytes)) {
      ArenaAllocator into(arena);
      Array copy = Array::allocate(value.cls(), value.dims(), &into);
      std::memcpy(copy.mutable_data(), value.data(), bytes);
      // From here on the value is the arena's copy, so the offset below is measured inside the
      // arena.
      value = copy;
    }
    put_text(fields, name);
    put_u64(fields, static_cast<std::uint64_t>(value.cls()));
    put_u64(fields, value.dims().size());
    for (std::size_t d : value.dims()) put_u64(fields, d);
    const auto* p = static_cast<const std::byte*>(value.data());
    // A value that starts 64 bytes after the base gets offset 64. For an empty value no pointers
    // are subtracted, as its data need not point into the arena.
    put_u64(fields, bytes == 0 ? kNoData : static_cast<std::uint64_t>(p - arena.base()));
  }
  std::string out;
  // The used size is taken after the loop because the copies made there raise it. It stands first
  // in the index so that the decoder can check each offset against it.
  put_u64(out, arena.used());
  put_u64(out, names.size());
  out += fields;
  put_u64(out, nreads);
  return out + reads;
}

// Rebuilds the record over the arena's memory without copying elements. Fields that come from the
// file are added to direct and stand in the record as empty values, which the caller must replace.
rt::Record decode_shared_record(const std::string& index, const platform::SharedArena& arena,
                                std::vector<DirectField>& direct) {
  Reader in(index);
  rt::Record pd;
  const std::uint64_t used = in.u64();
  if (used > arena.size()) Reader::bad();
  const std::uint64_t nfields = in.u64();
  // The fields whose elements come from the file, in order: index, name, class, dimensions.
  struct FromFile {
    std::uint64_t field;
    std::string name;
    rt::ClassId cls;
    rt::Dims dims;
  };
  std::vector<FromFile> from_file;
  for (std::uint64_t f = 0; f < nfields; ++f) {
    const std::string name = in.text();
    const std::uint64_t cls = in.u64();
    if (cls > static_cast<std::uint64_t>(rt::ClassId::kLogical)) Reader::bad();
    const std::uint64_t ndims = in.u64();
    // The bound is checked before the dimension list is allocated, so a damaged count cannot make
    // it huge.
    if (ndims < 2 || ndims > 64) Reader::bad();
    rt::Dims dims(ndims);
    for (std::size_t& d : dims) d = in.u64();
    const std::uint64_t offset = in.u64();
    const rt::ClassId id = static_cast<rt::ClassId>(cls);
    if (pd.has(name)) Reader::bad();  // the child's record names each field once
    if (offset == kShapeOnly) {
      pd.set(name, get_shape_only(id, dims));
      continue;
    }
    if (offset == kFromFile) {
      from_file.push_back({f, name, id, dims});
      // The empty value holds the field's place in the record until the caller sets the real one
      // under the same name.
      pd.set(name, Array::zeros(id, {0, 0}));
      continue;
    }
    const std::size_t numel = rt::checked_numel(dims);
    const std::size_t es = rt::element_size(id);
    // Dividing keeps the product below from wrapping. With 100 used bytes and 8-byte elements, at
    // most 12 elements pass.
    if (numel > used / es) Reader::bad();
    const std::size_t bytes = numel * es;
    std::shared_ptr<std::byte[]> data;
    if (bytes != 0) {
      // Testing offset > used first keeps used - offset from wrapping. With 100 used bytes and
      // offset 64, a value of 40 bytes is refused because only 36 are left.
      if (offset == kNoData || offset > used || bytes > used - offset) Reader::bad();
      data = arena.share(offset);
    }
    pd.set(name, Array::adopt(id, std::move(dims), std::move(data)));
  }
  const std::uint64_t nreads = in.u64();
  if (nreads != from_file.size()) Reader::bad();
  for (const FromFile& field : from_file) {
    // The reads must come in the order of their fields, each carrying its field's position.
    if (in.u64() != field.field) Reader::bad();
    bool decoded = false;
    platform::DirectPlan d = get_plan(in, decoded);
    // Class and size are written twice, in the field entry and in the plan, and must agree. The
    // plan's block has two dimensions, so a field with three is refused as well.
    if (d.layout.cls != field.cls || field.dims != rt::Dims{d.edges[0], d.edges[1]}) {
      Reader::bad();
    }
    direct.push_back({field.name, std::move(d), decoded});
  }
  if (!in.done()) Reader::bad();
  return pd;
}

namespace {

// The field names of the contents' values in the record that carries them.
std::string global_field(std::size_t k) { return "g" + std::to_string(k); }
// The names are built from positions, not from the file's own names, so data sets that share a
// name stay apart. Attribute 0 of data set 2 is d2a0.
std::string set_field(std::size_t i) { return "d" + std::to_string(i); }
std::string attribute_field(std::size_t i, std::size_t k) {
  return set_field(i) + "a" + std::to_string(k);
}

}  // namespace

// Writes the names and storage details into the index and gathers the values in a second record,
// which is encoded at the end. The last data set of each name is only flagged, because the load's
// own record already holds its value. Of two data sets called X at positions 0 and 1, the first is
// carried as d0 with flag 0, and the second has flag 1 and no value here.
std::string encode_shared_contents(const rt::FileContents& contents, platform::SharedArena& arena,
                                   std::span<const PlannedSource> planned) {
  rt::Record values;
  std::string out;
  put_u64(out, contents.attributes.size());
  for (std::size_t k = 0; k < contents.attributes.size(); ++k) {
    put_text(out, contents.attributes[k].name);
    values.set(global_field(k), contents.attributes[k].value);
  }
  const std::vector<bool> last = rt::last_of_name(contents);
  put_u64(out, contents.data_sets.size());
  for (std::size_t i = 0; i < contents.data_sets.size(); ++i) {
    const rt::FileDataSet& set = contents.data_sets[i];
    put_text(out, set.name);
    put_u64(out, last[i] ? 1 : 0);
    if (!last[i]) values.set(set_field(i), set.value);
    put_u64(out, set.attributes.size());
    for (std::size_t k = 0; k < set.attributes.size(); ++k) {
      put_text(out, set.attributes[k].name);
      values.set(attribute_field(i, k), set.attributes[k].value);
    }
    // When the storage is not known, the 0 written here ends the data set's entry, and the decoder
    // likewise goes on to the next one.
    put_u64(out, set.storage ? 1 : 0);
    if (!set.storage) continue;
    put_u64(out, set.storage->chunk.size());
    for (const std::uint64_t c : set.storage->chunk) put_u64(out, c);
    put_text(out, set.storage->external_file);
    put_u64(out, set.storage->external_offset);
    put_text(out, set.storage->compression);
    put_u64(out, set.storage->parameters.size());
    for (const auto& [name, value] : set.storage->parameters) {
      put_text(out, name);
      // A negative parameter wraps to a large unsigned number here and is turned back by the cast
      // to int64_t in decode_shared_contents.
      put_u64(out, static_cast<std::uint64_t>(value));
    }
    put_u64(out, set.storage->linked_blocks ? 1 : 0);
  }
  // The values' index is written as a text with its length, so the decoder can hand it whole to
  // decode_shared_record, which requires its input to end exactly after the last read.
  put_text(out, encode_shared_record(values, arena, planned));
  return out;
}

// Puts the contents together from three places: names and storage from the index, the values
// carried in its second record, and the last data set of each name from pd. pd must therefore be
// complete, with its file-backed fields already replaced.
rt::FileContents decode_shared_contents(
    const std::string& index, const platform::SharedArena& arena, const rt::Record& pd,
    const std::function<rt::Array(const DirectField&)>& from_file) {
  Reader in(index);
  // Each entry takes at least 8 bytes of the index: a count beyond that is malformed.
  const auto count = [&] {
    const std::uint64_t n = in.u64();
    if (n > in.left() / 8) Reader::bad();
    return n;
  };
  rt::FileContents contents;
  std::vector<std::string> global_names(count());
  for (std::string& name : global_names) name = in.text();
  // Keeps the flag and attribute names of a data set until the values can be decoded, since their
  // index comes after all the names.
  struct Listed {
    bool in_record;
    std::vector<std::string> attribute_names;
  };
  std::vector<Listed> listed(count());
  contents.data_sets.resize(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    rt::FileDataSet& set = contents.data_sets[i];
    set.name = in.text();
    const std::uint64_t in_record = in.u64();
    if (in_record > 1) Reader::bad();
    listed[i].in_record = in_record == 1;
    listed[i].attribute_names.resize(count());
    for (std::string& name : listed[i].attribute_names) name = in.text();
    const std::uint64_t known = in.u64();
    if (known > 1) Reader::bad();
    if (known == 0) continue;
    rt::DataSetStorage storage;
    storage.chunk.resize(count());
    for (std::uint64_t& c : storage.chunk) c = in.u64();
    storage.external_file = in.text();
    storage.external_offset = in.u64();
    storage.compression = in.text();
    storage.parameters.resize(count());
    for (auto& [name, value] : storage.parameters) {
      name = in.text();
      value = static_cast<std::int64_t>(in.u64());
    }
    const std::uint64_t linked_blocks = in.u64();
    if (linked_blocks > 1) Reader::bad();
    storage.linked_blocks = linked_blocks == 1;
    set.storage = std::move(storage);
  }
  const std::string values_index = in.text();
  if (!in.done()) Reader::bad();

  std::vector<DirectField> direct;
  rt::Record values = decode_shared_record(values_index, arena, direct);
  for (DirectField& field : direct) {
    // Only a data set's value comes from its file; it is given under the data set's name.
    std::size_t i = 0;
    while (i < listed.size() && (listed[i].in_record || set_field(i) != field.name)) ++i;
    // A planned read that matches no data set carried here, such as one for an attribute, is
    // refused.
    if (i == listed.size()) Reader::bad();
    const std::string carried = std::move(field.name);
    // from_file is given the name the data set has in the file, while the result is stored under
    // the carried name, such as d0.
    field.name = contents.data_sets[i].name;
    values.set(carried, from_file(field));
  }
  const auto value = [&](const rt::Record& from, const std::string& name) {
    // Looking first turns a missing field into the malformed-index error.
    if (!from.has(name)) Reader::bad();
    return from.get(name);
  };
  for (std::size_t k = 0; k < global_names.size(); ++k) {
    contents.attributes.push_back({std::move(global_names[k]), value(values, global_field(k))});
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    rt::FileDataSet& set = contents.data_sets[i];
    set.value = listed[i].in_record ? value(pd, set.name) : value(values, set_field(i));
    for (std::size_t k = 0; k < listed[i].attribute_names.size(); ++k) {
      set.attributes.push_back(
          {std::move(listed[i].attribute_names[k]), value(values, attribute_field(i, k))});
    }
  }
  // The record holds the last data set of each name, and only it.
  const std::vector<bool> last = rt::last_of_name(contents);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // The flags are compared with the names just decoded. If an earlier data set of a repeated
    // name were flagged, it would have been given the last one's value.
    if (last[i] != listed[i].in_record) Reader::bad();
  }
  return contents;
}

// Without contents the answer is the bare record index. With contents the record index gets a
// length in front and the contents follow. The answer itself does not say which form it has, so
// decode_shared_load must be given a contents pointer exactly when this function was.
std::string encode_shared_load(const rt::Record& pd, const rt::FileContents* contents,
                               platform::SharedArena& arena,
                               std::span<const PlannedSource> planned) {
  std::string record = encode_shared_record(pd, arena, planned);
  if (contents == nullptr) return record;
  std::string out;
  put_text(out, record);
  return out + encode_shared_contents(*contents, arena, planned);
}

rt::Record decode_shared_load(const std::string& answer, const platform::SharedArena& arena,
                              const std::function<rt::Array(const DirectField&)>& from_file,
                              rt::FileContents* contents) {
  const auto record_of = [&](const std::string& index) {
    std::vector<DirectField> direct;
    rt::Record pd = decode_shared_record(index, arena, direct);
    for (const DirectField& field : direct) pd.set(field.name, from_file(field));
    return pd;
  };
  if (contents == nullptr) return record_of(answer);
  Reader in(answer);
  const std::string record_index = in.text();
  // The record is finished first because the contents take values from it. What the reader has
  // left after the record's text is the contents' index.
  rt::Record pd = record_of(record_index);
  *contents =
      decode_shared_contents(answer.substr(answer.size() - in.left()), arena, pd, from_file);
  return pd;
}

}  // namespace tapsift
