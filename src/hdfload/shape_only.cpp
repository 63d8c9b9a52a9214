#include "hdfload/shape_only.hpp"

#include <memory>

#include "runtime/error.hpp"

namespace tapsift {

namespace {

class NoElements final : public rt::ElementSource {
 public:
  void read(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, void*,
            bool) const override {
    rt::raise("Internal error: the time history was listed only; its samples were not read.");
  }
  std::uint64_t unit_rows() const override { return 1; }
  std::uint64_t unit_cols() const override { return 1; }
  void check_unchanged() const override {}
};

// The one source of every shape-only value, so that a value is told shape-only by its source.
const std::shared_ptr<const rt::ElementSource>& no_elements() {
  static const std::shared_ptr<const rt::ElementSource> source = std::make_shared<NoElements>();
  return source;
}

}  // namespace

rt::Array shape_only_value(rt::ClassId cls, std::size_t rows, std::size_t cols) {
  return rt::Array::from_source(cls, rows, cols, no_elements());
}

bool is_shape_only(const rt::Array& value) { return value.source() == no_elements().get(); }

}  // namespace tapsift
