/*
 * Makes arrays that carry a class and a size but raise an Error when their elements are asked for,
 * and recognises them later by the type of their source, which only this code can name.
 */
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

}  // namespace

rt::Array shape_only_value(rt::ClassId cls, std::size_t rows, std::size_t cols) {
  return rt::Array::from_source(cls, rows, cols, std::make_shared<NoElements>());
}

bool is_shape_only(const rt::Array& value) {
  // An array without a source gives a null pointer here, and the cast of null is null, so the
  // answer is false.
  return dynamic_cast<const NoElements*>(value.source()) != nullptr;
}

}  // namespace tapsift
