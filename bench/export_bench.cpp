// Times the text exports' row writer alone (no load, no file) on a 1024 x 60,000 int16 time
// history: with a sink that drops the text, and with each piece written to a file.
// Usage: export_bench [output file] [samples] [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "files/files.hpp"
#include "report/text_rows.hpp"
#include "runtime/array.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tapsift;
  const std::string out = argc > 1 ? argv[1] : "";
  const std::size_t taps = 1024, samples = argc > 2 ? std::stoul(argv[2]) : 60000;
  rt::Array ts = rt::Array::allocate(rt::ClassId::kInt16, {taps, samples});
  auto* data = static_cast<std::int16_t*>(ts.mutable_data());
  TextRowSizes sizes;
  if (argc > 3) sizes.threads = static_cast<unsigned>(std::stoul(argv[3]));
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> dist(-32768, 32767);
  for (std::size_t i = 0; i < taps * samples; ++i) data[i] = static_cast<std::int16_t>(dist(rng));

  for (TextForm form : {TextForm::kAscii, TextForm::kHex}) {
    const char* name = form == TextForm::kAscii ? "ascii" : "hex";
    std::size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    write_text_rows(ts, form, 0.001, sizes, [&](std::string_view text) { bytes += text.size(); });
    std::printf("%-5s no sink   %7.3f s  %6.0f MB\n", name, seconds_since(start), bytes / 1e6);
    if (out.empty()) continue;
    start = std::chrono::steady_clock::now();
    platform::FileTable files;
    const int fid = platform::fopen(files, out, "w+", platform::system_calls());
    write_text_rows(ts, form, 0.001, sizes,
                    [&](std::string_view text) { platform::fwrite_bytes(files, fid, text); });
    platform::fclose(files, fid);
    std::printf("%-5s to file   %7.3f s\n", name, seconds_since(start));
  }
}
