// Writes the robustness corpus into a directory: corpus_gen DIR [--seeds] [--prefix-byte]
//   --seeds        only the valid seed files
//   --prefix-byte  put a 0 byte before each file's bytes (the fuzz target's load-flag byte)
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "corpus/corpus.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: corpus_gen DIR [--seeds] [--prefix-byte]\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  bool seeds_only = false, prefix = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seeds") {
      seeds_only = true;
    } else if (a == "--prefix-byte") {
      prefix = true;
    } else {
      std::cerr << "corpus_gen: unknown option " << a << "\n";
      return 2;
    }
  }
  std::filesystem::create_directories(dir);
  const std::filesystem::path scratch = dir / ".scratch";
  std::filesystem::create_directories(scratch);
  try {
    std::vector<tapsift::corpus::Sample> files = tapsift::corpus::seed_files(scratch.string());
    if (!seeds_only) files = tapsift::corpus::damaged_corpus(files, "");
    for (const auto& f : files) {
      std::ofstream out(dir / f.name, std::ios::binary);
      if (prefix) out.put('\0');
      out.write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
    }
    std::cout << files.size() << " files in " << dir.string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "corpus_gen: " << e.what() << "\n";
    return 1;
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
