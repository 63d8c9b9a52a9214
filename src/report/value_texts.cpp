#include "report/value_texts.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "processes/kept_buffers.hpp"
#include "runtime/format.hpp"

namespace tapsift {

namespace {

// Texts made per thread at least, and threads at most, for a table.
constexpr std::size_t kTextsPerThread = 8192;
constexpr unsigned kMaxThreads = 8;

// The tables made last, with what they were made for, the latest first.
struct KeptTable {
  TextForm form;
  std::uint64_t multiplier_bits;
  long first;
  std::size_t count;
  std::optional<ValueTexts> table;  // nullopt: the texts were too long for a slot
};
constexpr std::size_t kKeptTables = 2;

class KeptTables {
 public:
  // The table kept for exactly these, when any (never in a child).
  std::optional<KeptTable> find(TextForm form, double multiplier, long first, std::size_t count) {
    if (platform::in_kept_child()) return std::nullopt;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(multiplier);
    const std::lock_guard lock(mu_);
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
      if (it->form == form && it->multiplier_bits == bits && it->first == first &&
          it->count == count) {
        std::rotate(tables_.begin(), it, it + 1);
        return tables_.front();
      }
    }
    return std::nullopt;
  }

  void keep(KeptTable table) {
    if (platform::in_kept_child()) return;
    const std::lock_guard lock(mu_);
    if (tables_.size() == kKeptTables) tables_.pop_back();
    tables_.insert(tables_.begin(), std::move(table));
  }

 private:
  std::mutex mu_;
  std::vector<KeptTable> tables_;
};

// Never destroyed: a child that ends through exit() must not free memory that is not its own.
KeptTables& kept_tables() {
  static KeptTables& tables = *new KeptTables;
  return tables;
}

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
                                            std::size_t count, platform::ThreadStarter& starter) {
  if (std::optional<KeptTable> kept = kept_tables().find(form, multiplier, first, count)) {
    return kept->table;
  }
  std::optional<ValueTexts> table = fresh(form, multiplier, first, count, starter);
  kept_tables().keep({form, std::bit_cast<std::uint64_t>(multiplier), first, count, table});
  return table;
}

std::optional<ValueTexts> ValueTexts::fresh(TextForm form, double multiplier, long first,
                                            std::size_t count, platform::ThreadStarter& starter) {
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
  table.slot_ = slot_width(table.uniform_ ? longest : longest + 1, 64);
  if (table.slot_ == 0) return std::nullopt;
  table.first_ = first;
  table.longest_ = longest;
  std::vector<char> slots(count * table.slot_, ' ');
  for (std::size_t i = 0; i < count; ++i) {
    char* slot = slots.data() + i * table.slot_;
    std::copy(texts[i].begin(), texts[i].end(), slot);
    if (!table.uniform_) slot[table.slot_ - 1] = static_cast<char>(texts[i].size());
  }
  table.slots_ = platform::shared_kept_block(std::move(slots));
  return table;
}

}  // namespace tapsift
