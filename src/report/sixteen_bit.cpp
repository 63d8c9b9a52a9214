/*
 * Decides whether a time history can be exported as 16-bit values, from its class alone where that
 * settles it and otherwise by testing each element, and words the message that reports the
 * misfits.
 */
#include "report/sixteen_bit.hpp"

namespace tapsift {

bool class_fits_16_bit(rt::ClassId cls) {
  switch (cls) {
    case rt::ClassId::kInt8:
    case rt::ClassId::kUInt8:
    case rt::ClassId::kInt16:
    case rt::ClassId::kLogical:
      return true;
    default:
      return false;
  }
}

std::uint64_t count_16_bit_misfits(const rt::Array& values) {
  // A listed class or an empty value gives 0 without a look at any element.
  if (class_fits_16_bit(values.cls()) || values.is_empty()) return 0;
  return rt::visit_class(values.cls(), [&values](auto v) -> std::uint64_t {
    using T = decltype(v);
    const T* p = values.data_as<T>();
    std::uint64_t misfits = 0;
    for (std::size_t i = 0; i < values.numel(); ++i) {
      // The cast rounds 64-bit integers beyond 2^53, but those stay far outside 16 bits, so the
      // count is unaffected.
      misfits += fits_16_bit(static_cast<double>(p[i])) ? 0 : 1;
    }
    return misfits;
  });
}

std::string misfit_message(std::string_view class_name, std::uint64_t count,
                           std::string_view form) {
  return "The time history is " + std::string(class_name) + "; " + std::to_string(count) +
         " of its values do not fit the 16-bit " + std::string(form) +
         " export (ASCII holds them).";
}

}  // namespace tapsift
