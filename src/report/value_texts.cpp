#include "report/value_texts.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/format.hpp"

namespace tapsift {

namespace {

// Texts made per thread at least, and threads at most, for a table.
constexpr std::size_t kTextsPerThread = 8192;
constexpr unsigned kMaxThreads = 8;

}  // namespace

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
                                            std::size_t count,
                                            platform::ThreadStarter& starter) {
  const rt::Format format = rt::Format::compile(value_conversion(form));
  std::vector<std::string> texts(count);
  // Part t of `parts` of the texts, by the engine.
  auto make_part = [&](std::size_t t, std::size_t parts) {
    for (std::size_t i = count * t / parts; i < count * (t + 1) / parts; ++i) {
      const double number =
          value_number(form, static_cast<double>(first + static_cast<long>(i)), multiplier);
      format.print_doubles(texts[i], {&number, 1});
    }
  };
  const std::size_t parts = platform::thread_count(count / kTextsPerThread, kMaxThreads);
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t t; (t = next.fetch_add(1)) < parts;) make_part(t, parts);
  };
  for (std::size_t t = 1; t < parts; ++t) {
    std::thread thread;
    if (starter.start(thread, work) != 0) break;  // the others take its part
    threads.push_back(std::move(thread));
  }
  work();
  for (std::thread& thread : threads) thread.join();
  std::size_t longest = 0;
  for (const std::string& text : texts) longest = std::max(longest, text.size());
  ValueTexts table;
  table.uniform_ = std::all_of(texts.begin(), texts.end(),
                               [&](const std::string& t) { return t.size() == longest; });
  // The slot's last byte holds the length, so a text may fill all bytes but that one; texts of
  // one length need no length and may fill the slot (the table is then half the size for the
  // common 8-byte ASCII texts, and more of it stays in the cache).
  for (std::size_t slot : {8, 16, 32, 64}) {
    if (longest < slot || (table.uniform_ && longest == slot)) {
      table.slot_ = slot;
      break;
    }
  }
  if (table.slot_ == 0) return std::nullopt;
  table.first_ = first;
  table.longest_ = longest;
  table.slots_.assign(count * table.slot_, ' ');
  for (std::size_t i = 0; i < count; ++i) {
    char* slot = table.slots_.data() + i * table.slot_;
    std::copy(texts[i].begin(), texts[i].end(), slot);
    if (!table.uniform_) slot[table.slot_ - 1] = static_cast<char>(texts[i].size());
  }
  return table;
}

}  // namespace tapsift
