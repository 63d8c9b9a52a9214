#include "hdfload/shared_record.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/error.hpp"

namespace tapsift {

namespace {

using rt::Array;

constexpr std::uint64_t kNoData = std::numeric_limits<std::uint64_t>::max();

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
  [[noreturn]] static void bad() { rt::raise("Internal error: the loader's result is malformed."); }

 private:
  const std::string& in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string encode_shared_record(const rt::Record& pd, const platform::SharedArena& arena) {
  const std::vector<std::string> names = pd.field_names();
  std::string fields;
  for (const std::string& name : names) {
    Array value = pd.get(name);
    const std::size_t bytes = value.numel() * rt::element_size(value.cls());
    if (bytes != 0 && !arena.holds(value.data(), bytes)) {
      Array copy = Array::allocate(value.cls(), value.dims());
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
  return out + fields;
}

rt::Record decode_shared_record(const std::string& index, const platform::SharedArena& arena) {
  Reader in(index);
  rt::Record pd;
  const std::uint64_t used = in.u64();
  if (used > arena.size()) Reader::bad();
  const std::uint64_t nfields = in.u64();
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
  if (!in.done()) Reader::bad();
  return pd;
}

}  // namespace tapsift
