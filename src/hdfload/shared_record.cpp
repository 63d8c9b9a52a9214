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

constexpr std::uint64_t kNoData = std::numeric_limits<std::uint64_t>::max();
// The offset of a shape-only value (shape_only.hpp): a class and two dimensions, no elements.
constexpr std::uint64_t kShapeOnly = kNoData - 1;
// The offset of a value whose elements come from its file.
constexpr std::uint64_t kFromFile = kNoData - 2;

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}

class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  std::uint64_t u64() {
    if (in_.size() - pos_ < 8) bad();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      v |= std::uint64_t{static_cast<unsigned char>(in_[pos_ + i])} << (8 * i);
    }
    pos_ += 8;
    return v;
  }
  std::string text() {
    std::uint64_t n = u64();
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

void put_plan(std::string& out, std::uint64_t field, const platform::DirectPlan& d) {
  put_u64(out, field);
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

// A planned read of the index; the field it belongs to is checked by the caller.
platform::DirectPlan get_plan(Reader& in) {
  platform::DirectPlan d;
  platform::DirectLayout& l = d.layout;
  const std::uint64_t cls = in.u64();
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
  put_text(fields, name);
  put_u64(fields, static_cast<std::uint64_t>(value.cls()));
  put_u64(fields, 2);
  put_u64(fields, value.dims()[0]);
  put_u64(fields, value.dims()[1]);
  put_u64(fields, kShapeOnly);
}

// The shape-only value of an index entry whose offset is kShapeOnly.
Array get_shape_only(rt::ClassId cls, const rt::Dims& dims) {
  if (dims.size() != 2) Reader::bad();
  return shape_only_value(cls, dims[0], dims[1]);
}

}  // namespace

std::shared_ptr<std::byte[]> ArenaAllocator::allocate(std::size_t bytes) {
  std::byte* p = arena_.allocate(bytes);
  if (p == nullptr) {
    rt::raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes" +
              (room_.empty() ? "." : ": " + room_ + "."));
  }
  return std::shared_ptr<std::byte[]>(p, [](std::byte*) {});
}

std::string encode_shared_record(const rt::Record& pd, platform::SharedArena& arena,
                                 std::span<const PlannedSource> planned) {
  const std::vector<std::string> names = pd.field_names();
  std::string fields;
  std::string reads;
  std::uint64_t nreads = 0;
  for (std::uint64_t f = 0; f < names.size(); ++f) {
    const std::string& name = names[f];
    Array value = pd.get(name);
    if (is_shape_only(value)) {
      put_shape_only(fields, name, value);
      continue;
    }
    if (value.source() != nullptr) {
      const auto entry = std::find_if(planned.begin(), planned.end(), [&](const PlannedSource& p) {
        return p.source == value.source();
      });
      if (entry == planned.end()) {
        rt::raise("Internal error: a value read from its file without the plan of its read.");
      }
      put_plan(reads, f, entry->plan);
      ++nreads;
      put_text(fields, name);
      put_u64(fields, static_cast<std::uint64_t>(value.cls()));
      put_u64(fields, value.dims().size());
      for (std::size_t d : value.dims()) put_u64(fields, d);
      put_u64(fields, kFromFile);
      continue;
    }
    const std::size_t bytes = value.numel() * rt::element_size(value.cls());
    if (bytes != 0 && !arena.holds(value.data(), bytes)) {
      ArenaAllocator into(arena);
      Array copy = Array::allocate(value.cls(), value.dims(), &into);
      std::memcpy(copy.mutable_data(), value.data(), bytes);
      value = copy;
    }
    put_text(fields, name);
    put_u64(fields, static_cast<std::uint64_t>(value.cls()));
    put_u64(fields, value.dims().size());
    for (std::size_t d : value.dims()) put_u64(fields, d);
    const auto* p = static_cast<const std::byte*>(value.data());
    put_u64(fields, bytes == 0 ? kNoData : static_cast<std::uint64_t>(p - arena.base()));
  }
  std::string out;
  put_u64(out, arena.used());
  put_u64(out, names.size());
  out += fields;
  put_u64(out, nreads);
  return out + reads;
}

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
      pd.set(name, Array::zeros(id, {0, 0}));
      continue;
    }
    const std::size_t numel = rt::checked_numel(dims);
    const std::size_t es = rt::element_size(id);
    if (numel > used / es) Reader::bad();
    const std::size_t bytes = numel * es;
    std::shared_ptr<std::byte[]> data;
    if (bytes != 0) {
      if (offset == kNoData || offset > used || bytes > used - offset) Reader::bad();
      data = arena.share(offset);
    }
    pd.set(name, Array::adopt(id, std::move(dims), std::move(data)));
  }
  const std::uint64_t nreads = in.u64();
  if (nreads != from_file.size()) Reader::bad();
  for (const FromFile& field : from_file) {
    if (in.u64() != field.field) Reader::bad();
    platform::DirectPlan d = get_plan(in);
    if (d.layout.cls != field.cls || field.dims != rt::Dims{d.edges[0], d.edges[1]}) {
      Reader::bad();
    }
    direct.push_back({field.name, std::move(d)});
  }
  if (!in.done()) Reader::bad();
  return pd;
}

}  // namespace tapsift
