#include "report/value_texts.hpp"

#include <algorithm>
#include <string>

#include "runtime/format.hpp"

namespace tapsift {

const char* value_conversion(TextForm form) {
  return form == TextForm::kAscii ? "%7.3f " : "%4.4x";
}

ValueTexts ValueTexts::hex16() {
  ValueTexts table;
  table.first_ = -32768;
  table.slot_ = 8;
  table.longest_ = 4;
  table.uniform_ = true;
  table.hex16_ = true;
  return table;
}

std::optional<ValueTexts> ValueTexts::build(TextForm form, double multiplier, long first,
                                            std::size_t count) {
  const rt::Format format = rt::Format::compile(value_conversion(form));
  std::vector<std::string> texts(count);
  std::size_t longest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double number =
        value_number(form, static_cast<double>(first + static_cast<long>(i)), multiplier);
    format.print_doubles(texts[i], {&number, 1});
    longest = std::max(longest, texts[i].size());
  }
  ValueTexts table;
  // The slot's last byte holds the length, so a text may fill all bytes but that one.
  for (std::size_t slot : {8, 16, 32, 64}) {
    if (longest < slot) {
      table.slot_ = slot;
      break;
    }
  }
  if (table.slot_ == 0) return std::nullopt;
  table.first_ = first;
  table.longest_ = longest;
  table.uniform_ = std::all_of(texts.begin(), texts.end(),
                               [&](const std::string& t) { return t.size() == longest; });
  table.slots_.assign(count * table.slot_, ' ');
  for (std::size_t i = 0; i < count; ++i) {
    char* slot = table.slots_.data() + i * table.slot_;
    std::copy(texts[i].begin(), texts[i].end(), slot);
    slot[table.slot_ - 1] = static_cast<char>(texts[i].size());
  }
  return table;
}

}  // namespace tapsift
